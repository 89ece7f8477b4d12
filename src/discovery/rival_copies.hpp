#pragma once
// Dual-stack responders send each response over IPv4 and over IPv6. A rival's
// record that arrives over both families within a second is one claim, not two:
// counted twice, the second copy would land while we probe again because of
// the first, and make us give up a name that nobody defends.

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ks::discovery {

class RivalCopies {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::seconds(1);

  // Whether the conflicting records `keys` (record_key), received on link `index`
  // over IPv6 or IPv4 at `now`, are each only the other family's copy of one
  // counted within the last second. Each copy pairs with one counted copy only.
  bool only_copies(unsigned index, bool v6, const std::vector<std::string>& keys, Clock::time_point now);

 private:
  struct Counted {
    Clock::time_point at;
    bool v6 = false;
    bool paired = false;
  };
  std::map<std::pair<unsigned, std::string>, Counted> counted_;
};

}  // namespace ks::discovery
