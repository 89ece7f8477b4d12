#pragma once
// This computer's links as of the last batch of the kernel's notices: what the work done for
// each received packet reads, so that it asks the kernel nothing and does not grow with the links.

#include <functional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "error.hpp"
#include "netiface/link_events.hpp"
#include "netiface/links.hpp"

namespace ks::netiface {

// Where the links and their carrier counters are read, replaceable so that failures can be tried.
struct LinkSources {
  std::function<Result<std::vector<Link>>()> links = list_links;
  std::function<Result<CarrierCounts>()> counters = carrier_counts;
};

class LinkTable {
 public:
  explicit LinkTable(LinkSources sources = {}) : sources_(std::move(sources)) {}

  // Reads the links again, once per batch of notices. A failed listing (the error) keeps the links
  // read last; a failed counter dump keeps each link's last counter, so that no link looks flapped.
  Status refresh();

  const std::vector<Link>& links() const { return links_; }
  // Every address of every link, without scope ids.
  const std::vector<boost::asio::ip::address>& addresses() const { return addresses_; }

 private:
  LinkSources sources_;
  std::vector<Link> links_;
  std::vector<boost::asio::ip::address> addresses_;
  CarrierCounts counters_;
};

}  // namespace ks::netiface
