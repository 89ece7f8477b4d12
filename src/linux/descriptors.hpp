#pragma once
// Descriptor headroom: a flood of connections must not take the last descriptors, which
// the server needs for its own files, its children's pipes and a retried accept.

#include <boost/system/error_code.hpp>

namespace ks::proc {

inline constexpr int kSpareDescriptors = 16;

// True when `fd`, just handed out, is one of the last kSpareDescriptors below the limit:
// descriptors are given lowest first, so nearly all are taken.
bool among_last_descriptors(int fd);

// Accept errors after which accepting can work again once some descriptors or memory are
// free: a listener waits a moment and tries again.
bool passing_accept_error(const boost::system::error_code& ec);

}  // namespace ks::proc
