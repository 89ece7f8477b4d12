#pragma once
// The phones whose sessions are running, by the ids an unpair notice is matched against: so that
// an unpairing can tell whether it closed a link.

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ks {

class LinkedPhones {
 public:
  // One session's place, given back when it goes.
  class Entry {
   public:
    Entry(LinkedPhones& owner, std::vector<std::string> ids);
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

   private:
    LinkedPhones& owner_;
    std::vector<std::string> ids_;
  };

  // The sessions that answer to `id`.
  std::size_t count(std::string_view id) const;

 private:
  mutable std::mutex m_;
  std::multiset<std::string, std::less<>> ids_;
};

}  // namespace ks
