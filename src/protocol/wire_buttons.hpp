#pragma once
// Reading the phone's "btn" and "dir" values: a name ("l", "down") or an
// object with that name as its single key and null or {} as its value.

#include "error.hpp"
#include "input/buttons.hpp"
#include "json/value.hpp"

namespace ks {

Status decode(const json::Value& v, MouseButton& out);
Status decode(const json::Value& v, ButtonDirection& out);

}  // namespace ks
