#pragma once
// Stand-in for the shared child-process helpers until they land: only what the dialog needs.

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace ks {

class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : status_(wait_status) {}
  bool exited() const;
  int code() const;
  // "exit status: 5", "signal: 9 (SIGKILL)".
  std::string describe() const;

 private:
  int status_;
};

// Whether `sh -c "command -v NAME"` finds the program; names are this program's own constants.
bool has_program(std::string_view name);

// Runs argv[0] from PATH with the arguments, no shell, inheriting environment and standard
// streams, and waits for it.
Result<ExitStatus> run_and_wait(const std::vector<std::string>& argv);

}  // namespace ks
