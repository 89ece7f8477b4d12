#pragma once
// Reading the phone's "btn" and "dir" values: a name ("l", "down") or an
// object with that name as its single key and null or {} as its value.

#include "error.hpp"
#include "json/value.hpp"
#include "protocol/buttons.hpp"

namespace ks {

Status decode(const json::Value& v, MouseButton& out);
Status decode(const json::Value& v, ButtonDirection& out);

}  // namespace ks
