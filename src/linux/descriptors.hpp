#pragma once
// The server's own descriptors: kept out of the programs it starts, and headroom so that a
// flood of connections cannot take the last ones, which it needs for its own files, its
// children's pipes and a retried accept.

#include <boost/system/error_code.hpp>

namespace ks::proc {

// Sets FD_CLOEXEC on `fd`, for the descriptors a library opens without close-on-exec
// (Asio's acceptors and accepted sockets); a negative descriptor is left alone.
void keep_from_children(int fd);

inline constexpr int kSpareDescriptors = 16;

// True when `fd`, just handed out, is one of the last kSpareDescriptors below the limit:
// descriptors are given lowest first, so nearly all are taken.
bool among_last_descriptors(int fd);

// Accept errors after which accepting can work again once some descriptors or memory are
// free: a listener waits a moment and tries again.
bool passing_accept_error(const boost::system::error_code& ec);

}  // namespace ks::proc
