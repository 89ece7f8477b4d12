#pragma once
// The links of this computer that make a peer local beside the private ranges, kept up to date
// by the kernel's notices so that the accept loop decides at once, without reading the
// interfaces itself.

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "netiface/links.hpp"

namespace ks {

class LocalNetworks {
 public:
  // is_local_peer over the links read last.
  bool admits(const boost::asio::ip::address& peer) const;
  void replace(std::vector<netiface::Link> links);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::vector<netiface::Link>> links_ = std::make_shared<const std::vector<netiface::Link>>();
};

// Reads this computer's links into a new LocalNetworks and starts following the kernel's
// notices of addresses and links on the calling coroutine's executor: after each batch the
// links are read again on the blocking pool. Subscribing comes before the first read, so no
// change in between is missed. Without notices (logged) the links read at start stay.
boost::asio::awaitable<std::shared_ptr<LocalNetworks>> follow_local_networks();

}  // namespace ks
