#pragma once
// Power actions through loginctl and systemctl.

#include <string>

#include "error.hpp"

namespace ks {

// "lock", "sleep", "restart" or "shutdown": runs its command and waits.
Status apply_power_action(const std::string& act);

// A phone's power request: as apply_power_action, and "logoff" is refused
// with a pointer to the desktop's own menu.
Status power_action_job(const std::string& act);

}  // namespace ks
