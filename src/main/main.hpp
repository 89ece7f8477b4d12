#pragma once
// main/: start-up and the command line, above everything else.

namespace ks {
// The program: logging, the command line, then one operation or serving. Returns the exit status.
int run_main(int argc, char** argv);
}  // namespace ks
