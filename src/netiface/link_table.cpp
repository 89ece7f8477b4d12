#include "netiface/link_table.hpp"

#include "logging/log.hpp"

namespace ks::netiface {
namespace {
constexpr const char* kTarget = "kestrown_server::netiface";
}  // namespace

Status LinkTable::refresh() {
  auto links = sources_.links();
  if (!links) return std::move(links).error().context("reading this computer's links");
  // Without fresh counters a flap shows only in the flags: the last ones stand meanwhile.
  if (auto counters = sources_.counters()) counters_ = std::move(*counters);
  else log::debug(kTarget, "the links' carrier counters not read again: {}", counters.error().full());
  addresses_.clear();
  for (auto& l : *links) {
    if (auto it = counters_.find(l.index); it != counters_.end()) l.carrier_changes = it->second;
    for (const auto& a : l.addrs) addresses_.push_back(a.addr);
  }
  links_ = std::move(*links);
  return {};
}

}  // namespace ks::netiface
