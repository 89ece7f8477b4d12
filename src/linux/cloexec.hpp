#pragma once
// Keeping a descriptor out of the programs the server starts, for the descriptors a
// library opens without close-on-exec (Asio's acceptors and accepted sockets).

namespace ks::proc {

// Sets FD_CLOEXEC on `fd`; a negative descriptor is left alone.
void keep_from_children(int fd);

}  // namespace ks::proc
