#include <algorithm>
#include <chrono>

#include "config/config.hpp"
#include "config/token.hpp"
#include "utf8.hpp"

namespace ks {
namespace {

std::uint64_t now_unix() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace

void remove_device_entries(std::vector<TrustedDevice>& trusted, std::string_view device_id,
                           std::string_view name) {
  std::erase_if(trusted, [&](const TrustedDevice& d) { return d.device_id == device_id || d.name == name; });
}

Result<std::string> add_trusted_device(Config& cfg, std::string_view device_id, std::string_view name) {
  std::string token = new_device_token();
  // Change a copy and keep it only once it is on disk: a failed save must not leave
  // an entry whose token nobody holds, nor drop the phones it replaced.
  Config next = cfg;
  std::string id = cut_text(device_id, kStoredPhoneChars);
  std::string stored_name = cut_text(name, kStoredPhoneChars);
  remove_device_entries(next.trusted, id, stored_name);
  next.trusted.push_back(TrustedDevice{std::move(id), std::move(stored_name), hash_token(token), now_unix()});
  if (auto saved = save_config(next); !saved) return std::move(saved).error();
  cfg.trusted = std::move(next.trusted);
  return token;
}

bool verify_device_token(const Config& cfg, std::string_view device_id, std::string_view token) {
  const std::string hash = hash_token(token);
  const std::string id = cut_text(device_id, kStoredPhoneChars);
  bool found = false;
  for (const auto& d : cfg.trusted) {
    // No early exit: every entry's hash is compared.
    bool same_hash = hashes_equal(d.token_hash, hash);
    found |= same_hash && d.device_id == id;
  }
  return found;
}

Result<std::optional<TrustedDevice>> forget_device(Config& cfg, std::string_view key) {
  auto& list = cfg.trusted;
  auto it = std::find_if(list.begin(), list.end(), [&](const TrustedDevice& d) { return d.device_id == key; });
  if (it == list.end())
    it = std::find_if(list.begin(), list.end(), [&](const TrustedDevice& d) { return d.name == key; });
  if (it == list.end()) return std::optional<TrustedDevice>{};
  TrustedDevice removed = std::move(*it);
  list.erase(it);
  if (auto saved = save_config(cfg); !saved) return std::move(saved).error();
  return std::optional<TrustedDevice>{std::move(removed)};
}

}  // namespace ks
