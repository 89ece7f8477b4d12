#pragma once
// The mDNS responder: the handle the advertisement holds, and the responder of
// our own on plain UDP sockets. It binds port 5353 with address and port reuse,
// so that it runs beside an avahi-daemon, and serves every chosen interface
// with that interface's addresses on its own thread, following the kernel's
// notices as links come up and go down.

#include <memory>

#include "discovery/mdns_zone.hpp"
#include "error.hpp"

namespace ks::discovery {

class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;
  // Whether Apple peer-to-peer (awdl*) interfaces are served too.
  virtual Status include_awdl(bool include) = 0;
  // Probes for the record's names (taking the next free ones when they are in
  // use), then announces it and answers queries for it; one per responder.
  virtual Status register_service(const ServiceRecord& record) = 0;
  // Sends the goodbyes and stops, on the responder's own thread; returns at once.
  virtual void shutdown() = 0;
  // Gives `successor` (registered next on another responder) the names this one
  // settled on after conflicts, then stops like shutdown(), but says goodbye
  // only to the records that `successor` will not publish again.
  virtual void hand_over(ServiceRecord& successor) = 0;
};

// Opens the sockets and starts the responder's thread.
Result<std::unique_ptr<MdnsResponder>> start_socket_responder();

}  // namespace ks::discovery
