#pragma once
// config/: config.json, the trust store, the PIN and the tokens.
//
// The configuration record: the computer's identity, its port and the trust store
// of paired phones, kept in config.json.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace ks {

struct TrustedDevice {
  std::string device_id;
  std::string name;
  std::string token_hash;        // hash_token of the token issued at pairing
  std::uint64_t added_unix = 0;  // seconds since 1970
  bool operator==(const TrustedDevice&) const = default;
};

struct Config {
  std::string server_id;
  std::string name;
  std::uint16_t port = 1978;
  std::vector<TrustedDevice> trusted;  // in the order they were added
  std::filesystem::path path;          // where every save writes; not part of the file
};

// Loads `explicit_path` as it stands, or the default file (migrating the earlier
// product's file, or writing defaults, when it does not exist yet).
Result<Config> load_config(const std::optional<std::filesystem::path>& explicit_path);
// Writes the record to its path through a temporary sibling and a rename, under the file's lock.
Status save_config(const Config& cfg);

// A phone's id and name are stored cut to this many characters (cut_text); ids are
// compared the same way.
inline constexpr std::size_t kStoredPhoneChars = 128;
// A phone's id or name as the trust store keeps it.
std::string stored_phone_text(std::string_view text);

// A record that threads share: `mutex` guards `record`. A save holds it only to copy the record in
// and to put its result in, never while it waits for the file's lock or the disk, so a reader of
// the record never waits for another program.
struct SharedConfig {
  std::mutex& mutex;
  Config& record;
};

// Pairs a phone: replaces its old entries, saves, and returns the new device token. The trust list
// is the file's as read under its lock, so changes other processes made are kept.
// When the save fails the record in memory is left as it was. Blocks on the file: off the I/O threads.
Result<std::string> add_trusted_device(SharedConfig cfg, std::string_view device_id, std::string_view name);
bool verify_device_token(const Config& cfg, std::string_view device_id, std::string_view token);
// Takes the trust list from the file under its lock, removes the first entry with `key` as its
// device id, else the first with `key` as its name, and saves. Nothing found gives no value; a failed
// save leaves the entry removed in memory, a lock that could not be had changes nothing.
// Blocks on the file: off the I/O threads.
Result<std::optional<TrustedDevice>> forget_device(SharedConfig cfg, std::string_view key);
// As forget_device, the entry that holds `token`: a pairing taken back.
Result<std::optional<TrustedDevice>> forget_token(SharedConfig cfg, std::string_view token);
// Removes every entry whose device id or name matches.
void remove_device_entries(std::vector<TrustedDevice>& trusted, std::string_view device_id,
                           std::string_view name);

}  // namespace ks
