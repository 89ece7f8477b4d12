#pragma once
// Which IPv4 addresses of this computer a phone on the local network can reach, best first.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "error.hpp"
#include "netiface/interfaces.hpp"

namespace ks::netiface {

// Interfaces whose lower-cased name starts with one of these are virtual.
inline constexpr const char* VIRTUAL_PREFIXES[] = {
    "docker", "br-", "veth", "virbr", "vmnet", "vboxnet", "utun", "tun", "tap",
    "wg", "zt", "lxcbr", "cni", "flannel", "kube", "hassio", "podman"};
// ... or contains one of these anywhere.
inline constexpr const char* VIRTUAL_SUBSTRINGS[] = {
    "vethernet", "hyper-v", "wsl", "virtualbox", "vmware", "loopback",
    "bluetooth", "teredo", "isatap", "tailscale", "zerotier"};

struct ReachableInterface {
  std::string name;
  boost::asio::ip::address_v4 ip;
  // "192.168.1.20 (eth0)", for log lines.
  std::string text() const;
};

// Not 0.0.0.0, 255.255.255.255, 127.0.0.0/8 or 169.254.0.0/16.
bool is_usable_ipv4(const boost::asio::ip::address_v4& ip);
bool is_virtual_interface(const std::string& name);

// The address text last logged at INFO, so that a list is announced once and again on each change.
class AddressReport {
 public:
  void report(const std::string& address_text);

 private:
  std::mutex mutex_;
  std::optional<std::string> last_;
};

// The whole decision from a probe address and an enumeration, logging as it goes.
std::vector<boost::asio::ip::address_v4> choose_reachable(
    std::optional<boost::asio::ip::address_v4> probe,
    const Result<std::vector<InterfaceEntry>>& enumeration, AddressReport& report);

// Probes the route, enumerates the interfaces and chooses; never fails. Any thread.
std::vector<boost::asio::ip::address_v4> reachable_ipv4_addrs();
// The address to offer a phone: the first reachable IPv4 one in dotted form; with none, the first
// reachable IPv6 one in brackets (as a URL's host takes it); else "127.0.0.1".
std::string primary_address();
std::string primary_address_of(const std::vector<boost::asio::ip::address_v4>& ipv4,
                               const std::vector<boost::asio::ip::address_v6>& ipv6);

}  // namespace ks::netiface
