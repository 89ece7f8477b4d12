#include "config/pin_guard.hpp"

#include <algorithm>

namespace ks {
namespace {

constexpr auto kMinute = std::chrono::minutes(1);

std::chrono::seconds whole_seconds_up(PinGuard::Clock::duration d) {
  return std::chrono::ceil<std::chrono::seconds>(d);
}

}  // namespace

void PinGuard::forget_old(Clock::time_point now) {
  while (!checks_.empty() && now - checks_.front() >= kMinute) checks_.pop_front();
  std::erase_if(peers_, [&](const auto& entry) {
    const Peer& p = entry.second;
    return now >= std::max(p.until, p.last) + kLongest;
  });
}

std::chrono::seconds PinGuard::paused_for(Clock::time_point now) const {
  // Only the newest checks count: older ones may not have been dropped yet.
  const auto recent = std::count_if(checks_.begin(), checks_.end(), [&](auto t) { return now - t < kMinute; });
  if (static_cast<std::size_t>(recent) < kChecksPerMinute) return std::chrono::seconds(0);
  const auto oldest_counted = checks_[checks_.size() - kChecksPerMinute];
  return whole_seconds_up(oldest_counted + kMinute - now);
}

PinAttempt PinGuard::attempt(PairingPin& pin, const std::string& peer, std::string_view text, Clock::time_point now) {
  PinAttempt out;
  if (auto found = peers_.find(peer); found != peers_.end() && now < found->second.until) {
    out.kind = PinAttempt::Kind::PeerCooling;
    return out;
  }
  forget_old(now);
  if (checks_.size() >= kChecksPerMinute) {
    out.kind = PinAttempt::Kind::Paused;
    return out;
  }
  checks_.push_back(now);
  if (checks_.size() == kChecksPerMinute) out.pause_began = paused_for(now);

  out.check = check_pin(pin, text);
  if (out.check.kind == PinCheck::Kind::Accepted) {
    peers_.erase(peer);
    return out;
  }
  Peer& p = peers_[peer];
  p.last = now;
  if (++p.wrong >= kWrongInARow) {
    out.peer_cooldown = p.next;
    p.until = now + p.next;
    p.next = std::min(p.next * 2, kLongest);
    p.wrong = 0;
  }
  return out;
}

}  // namespace ks
