#include "discovery/rival_copies.hpp"

#include <algorithm>

namespace ks::discovery {

bool RivalCopies::only_copies(unsigned index, bool v6, const std::vector<std::string>& keys, Clock::time_point now) {
  std::erase_if(counted_, [&](const auto& entry) { return now - entry.second.at > kWindow; });
  auto is_copy = [&](const std::string& key) {
    auto it = counted_.find({index, key});
    return it != counted_.end() && it->second.v6 != v6 && !it->second.paired;
  };
  bool copies = !keys.empty() && std::all_of(keys.begin(), keys.end(), is_copy);
  for (const auto& key : keys) {
    if (copies) counted_[{index, key}].paired = true;
    else counted_[{index, key}] = Counted{now, v6, false};
  }
  return copies;
}

}  // namespace ks::discovery
