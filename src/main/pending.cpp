#include "main/pending.hpp"

namespace ks {
namespace {
Error not_built(const char* what) { return Error::format("{} is not built yet", what); }
}  // namespace

Status run_doctor() { return not_built("the diagnostic report (--doctor)"); }
Status grant_uinput() { return not_built("the uinput permission step (--grant-uinput)"); }
Result<std::filesystem::path> install_self() { return not_built("installation (--install)"); }
Status uninstall_self() { return not_built("removal (--uninstall)"); }
bool is_installed_copy() { return false; }
Result<std::string> render_qr_svg(const std::string&) { return not_built("the QR code renderer (--qr-svg)"); }
Status run_with_config(const Args&) {
  return not_built("the configuration file").context("loading the configuration");
}

}  // namespace ks
