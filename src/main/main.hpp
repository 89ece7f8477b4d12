#pragma once

namespace ks {
// The program: logging, the command line, then one operation or serving. Returns the exit status.
int run_main(int argc, char** argv);
}  // namespace ks
