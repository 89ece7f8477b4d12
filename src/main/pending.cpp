#include "main/pending.hpp"

namespace ks {
namespace {
Error not_built(const char* what) { return Error::format("{} is not built yet", what); }
}  // namespace

Status run_with_config(const Args&) {
  return not_built("the configuration file").context("loading the configuration");
}

}  // namespace ks
