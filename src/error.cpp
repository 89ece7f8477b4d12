/*
 * Turns an errno into a message and renders the error chain, either joined on one line or as the
 * multi-line report.
 */
#include "error.hpp"

namespace ks {

Error Error::os(int errnum) {
  return Error::format("{} (os error {})", std::strerror(errnum), errnum);
}

std::string Error::full() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + (chain_.empty() ? std::string() : chain_.front()) + "\n";
  if (chain_.size() <= 1) return out;
  out += "\nCaused by:\n";
  if (chain_.size() == 2) {
    out += "    " + chain_[1] + "\n";
    return out;
  }
  // With three or more causes, each is numbered from 0 and right-aligned in five columns, e.g. "
  // 0: first cause".
  for (size_t i = 1; i < chain_.size(); ++i) out += fmt::format("{:>5}: {}\n", i - 1, chain_[i]);
  return out;
}

}  // namespace ks
