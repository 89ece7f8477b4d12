#include "linux/setup.hpp"

namespace ks {

// The permission step is not built yet, so nothing is offered.
bool offer_uinput_setup() { return false; }

}  // namespace ks
