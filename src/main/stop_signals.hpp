#pragma once
// Ctrl-C on the server's terminal, SIGTERM and a closed terminal (SIGHUP) end the server as
// they always did, but first the programs its children run in process groups of their own
// (shell steps, helpers), which the terminal's signal does not reach.

namespace ks {

// Before any other thread is made: the signals are taken by one thread of their own.
void end_children_with_the_server();

}  // namespace ks
