#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>

#include "config/config.hpp"
#include "config/save.hpp"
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

std::string stored_phone_text(std::string_view text) { return cut_text(text, kStoredPhoneChars); }

namespace {

// The record as it is now, once the file's lock is ours: every save of this process that came
// before has put its result in by then, so the copy holds them all.
Config copy_under_lock(SharedConfig shared, const config::FileLock&) {
  std::lock_guard lock(shared.mutex);
  return shared.record;
}

// Puts a saved trust list in while the file's lock is still held, so the saves of this process
// reach the record in the order they reached the file, and a later one never undoes an earlier one.
void put_in(SharedConfig shared, std::vector<TrustedDevice> trusted, const config::FileLock&) {
  std::lock_guard lock(shared.mutex);
  shared.record.trusted = std::move(trusted);
}

}  // namespace

Result<std::string> add_trusted_device(SharedConfig shared, std::string_view device_id, std::string_view name) {
  std::string token = new_device_token();
  Config next;
  {
    std::lock_guard lock(shared.mutex);
    next.path = shared.record.path;
  }
  auto lock = config::lock_for_saving(next.path);
  if (!lock) return std::move(lock).error();
  // Change a copy and keep it only once it is on disk: a failed save must not leave
  // an entry whose token nobody holds, nor drop the phones it replaced.
  next = copy_under_lock(shared, *lock);
  if (auto fresh = config::refresh_trusted(next, *lock); !fresh) return std::move(fresh).error();
  std::string id = stored_phone_text(device_id);
  std::string stored_name = stored_phone_text(name);
  remove_device_entries(next.trusted, id, stored_name);
  next.trusted.push_back(TrustedDevice{std::move(id), std::move(stored_name), hash_token(token), now_unix()});
  if (auto saved = config::write_locked(next, *lock); !saved) return std::move(saved).error();
  put_in(shared, std::move(next.trusted), *lock);
  return token;
}

bool verify_device_token(const Config& cfg, std::string_view device_id, std::string_view token) {
  const std::string hash = hash_token(token);
  const std::string id = stored_phone_text(device_id);
  bool found = false;
  for (const auto& d : cfg.trusted) {
    // No early exit: every entry's hash is compared.
    bool same_hash = hashes_equal(d.token_hash, hash);
    found |= same_hash && d.device_id == id;
  }
  return found;
}

namespace {

// Removes the entry `find` gives from the file's list, and saves.
Result<std::optional<TrustedDevice>> forget_found(
    SharedConfig shared, const std::function<std::vector<TrustedDevice>::iterator(std::vector<TrustedDevice>&)>& find) {
  std::filesystem::path path;
  {
    std::lock_guard lock(shared.mutex);
    path = shared.record.path;
  }
  auto lock = config::lock_for_saving(path);
  if (!lock) return std::move(lock).error();
  // The file's list, not the one in memory: a phone another process unpaired stays unpaired.
  // A file that cannot be read is not written over, but the phone is still dropped here.
  Config next = copy_under_lock(shared, *lock);
  Status fresh = config::refresh_trusted(next, *lock);
  auto& list = next.trusted;
  const auto it = find(list);
  if (it == list.end()) {
    put_in(shared, std::move(list), *lock);
    return std::optional<TrustedDevice>{};
  }
  TrustedDevice removed = std::move(*it);
  list.erase(it);
  Status saved = fresh ? config::write_locked(next, *lock) : std::move(fresh);
  put_in(shared, std::move(list), *lock);
  if (!saved) return std::move(saved).error();
  return std::optional<TrustedDevice>{std::move(removed)};
}

}  // namespace

Result<std::optional<TrustedDevice>> forget_device(SharedConfig shared, std::string_view key) {
  // Ids and names are stored cut short; the whole text someone typed finds the cut one.
  const std::string stored = stored_phone_text(key);
  return forget_found(shared, [&](std::vector<TrustedDevice>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const TrustedDevice& d) { return d.device_id == stored; });
    if (it == list.end())
      it = std::find_if(list.begin(), list.end(), [&](const TrustedDevice& d) { return d.name == stored; });
    return it;
  });
}

Result<std::optional<TrustedDevice>> forget_token(SharedConfig shared, std::string_view token) {
  const std::string hash = hash_token(token);
  return forget_found(shared, [&](std::vector<TrustedDevice>& list) {
    return std::find_if(list.begin(), list.end(), [&](const TrustedDevice& d) { return hashes_equal(d.token_hash, hash); });
  });
}

}  // namespace ks
