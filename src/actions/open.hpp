#pragma once
// actions/: opening URLs and applications, power actions and media jobs.
//
// Opening URLs with xdg-open and starting applications by name.

#include <string>
#include <vector>

#include "error.hpp"

namespace ks {

// ("--", target) opens the target with xdg-open; ("-a", name) runs the
// program of that name, found on PATH, without arguments. Waits for it.
Status open_target(const std::vector<std::string>& args);

Status launch_app_job(const std::string& app);
Status open_url_job(const std::string& url);

}  // namespace ks
