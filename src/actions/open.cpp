#include "actions/open.hpp"

#include "linux/process.hpp"
#include "quote.hpp"

namespace ks {

Status open_target(const std::vector<std::string>& args) {
  std::string target = args.empty() ? std::string() : args.back();
  bool app = !args.empty() && args.front() == "-a";
  // The target comes from the phone: it must stay a name on PATH or a thing
  // for xdg-open to open, never a path to run or an option of xdg-open.
  if (app && target.find('/') != std::string::npos)
    return Error("not an application name: " + quote_text(target));
  if (!app && target.starts_with("-")) return Error("not something xdg-open can open: " + quote_text(target));

  std::vector<std::string> argv = app ? std::vector<std::string>{target} : std::vector<std::string>{"xdg-open", target};
  auto r = proc::run(argv);
  if (!r) return std::move(r).error();
  if (!r->status.success()) return Error::format("{} {} failed with {}", argv[0], quote_text(target), r->status.describe());
  return {};
}

Status launch_app_job(const std::string& app) { return open_target({"-a", app}); }

Status open_url_job(const std::string& url) { return open_target({"--", url}); }

}  // namespace ks
