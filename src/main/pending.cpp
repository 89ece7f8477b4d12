#include "main/pending.hpp"

namespace ks {
namespace {
Error not_built(const char* what) { return Error::format("{} is not built yet", what); }
}  // namespace

Status serve(Config, const Args&) { return not_built("serving"); }

}  // namespace ks
