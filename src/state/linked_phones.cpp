#include "state/linked_phones.hpp"

#include <algorithm>

namespace ks {

LinkedPhones::Entry::Entry(LinkedPhones& owner, std::vector<std::string> ids) : owner_(owner), ids_(std::move(ids)) {
  // A session that answers to one id twice is still one link.
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
  std::lock_guard lock(owner_.m_);
  for (const auto& id : ids_) owner_.ids_.insert(id);
}

LinkedPhones::Entry::~Entry() {
  std::lock_guard lock(owner_.m_);
  for (const auto& id : ids_) owner_.ids_.erase(owner_.ids_.find(id));
}

std::size_t LinkedPhones::count(std::string_view id) const {
  std::lock_guard lock(m_);
  return ids_.count(id);
}

}  // namespace ks
