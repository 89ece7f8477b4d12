/*
 * Checks the pure helpers behind a new config record: how a host name becomes a display name, what
 * a fresh record holds, how UTF-8 is checked and repaired, and the sibling paths a save writes
 * beside the config file.
 */
#include <gtest/gtest.h>

#include "config/defaults.hpp"
#include "config/save.hpp"
#include "utf8.hpp"

namespace ks::config {
namespace {

// Only a lowercase ".local" suffix is stripped, and it is stripped again and again, so
// "studio.local.local" loses both. ".LOCAL", ".localhost" and a leading "local." stay as given. A
// stray invalid byte is replaced rather than refused, and a name left with nothing visible falls
// back to "My Computer".
TEST(ConfigDefaults, HostNameLosesEveryTrailingLocal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"studio", "studio"},
      {"studio.local", "studio"},
      {"studio.local.local", "studio"},
      {"studio.LOCAL", "studio.LOCAL"},
      {"studio.localhost", "studio.localhost"},
      {"local.studio", "local.studio"},
      // Nothing to see is no name config.json would take back.
      {".local", "My Computer"},
      {"", "My Computer"},
      {"\xE2\x80\x8B.local", "My Computer"},
      {"caf\xC3\xA9.local", "caf\xC3\xA9"},
      {"bad\xFFname.local", "bad\xEF\xBF\xBDname"},
  };
  for (const auto& [host, name] : cases) EXPECT_EQ(display_name_from_host(host), name) << host;
  // No host at all gets the same fallback as an empty one.
  EXPECT_EQ(display_name_from_host(std::nullopt), "My Computer");
}

TEST(ConfigDefaults, NewRecord) {
  Config cfg = default_config();
  EXPECT_EQ(cfg.port, 1978);
  EXPECT_TRUE(cfg.trusted.empty());
  // Only the length of the id is checked here: 36 characters, the size of the hyphenated id used
  // in the store tests.
  EXPECT_EQ(cfg.server_id.size(), 36u);
  EXPECT_FALSE(cfg.name.ends_with(".local"));
  EXPECT_TRUE(is_utf8(cfg.name));
}

// Every input is run through both functions. The truncated last case yields a single replacement,
// while the others yield one replacement per rejected byte.
TEST(ConfigUtf8, ValidationAndReplacement) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", true, "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x80z", false, "a\xEF\xBF\xBDz"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong "/"
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},         // above U+10FFFF
      {"end\xE2\x82", false, "end\xEF\xBF\xBD"},                     // cut short: one replacement
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.bytes;
    // The repaired text must always pass validation itself, whatever went in.
    EXPECT_TRUE(is_utf8(lossy_utf8(c.bytes)));
  }
}

// The last extension is swapped for ".json", or ".json" is added when there is none, and then
// ".tmp" is appended. So "archive.tar.gz" gives "archive.tar.json.tmp", and a path already ending
// in ".json" just gains ".tmp".
TEST(ConfigSave, TemporarySiblingName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/h/.config/Kestrown/config.json", "/h/.config/Kestrown/config.json.tmp"},
      {"/x/settings.conf", "/x/settings.json.tmp"},
      {"/x/cfg", "/x/cfg.json.tmp"},
      {"cfg", "cfg.json.tmp"},
      {"/x/archive.tar.gz", "/x/archive.tar.json.tmp"},
  };
  for (const auto& [path, tmp] : cases) EXPECT_EQ(temp_path_for(path).string(), tmp) << path;
}

// The lock name follows the same extension rule, with ".lock" in place of ".tmp".
TEST(ConfigSave, LockSiblingName) {
  EXPECT_EQ(lock_path_for("/h/Kestrown/config.json").string(), "/h/Kestrown/config.json.lock");
  EXPECT_EQ(lock_path_for("/x/settings.conf").string(), "/x/settings.json.lock");
  EXPECT_EQ(lock_path_for("/x/cfg").string(), "/x/cfg.json.lock");
}

}  // namespace
}  // namespace ks::config
