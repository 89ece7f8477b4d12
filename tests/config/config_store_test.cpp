/*
 * Exercises the config store from text to disk: the exact JSON a record is written as, the forms
 * the reader accepts and the errors it gives, where load_config looks and what it creates, and how
 * saves behave through links, failures, the size limit, another program's file lock and other
 * processes' edits. The ConfigStore fixture points XDG_CONFIG_HOME at a fresh temporary folder for
 * each test, so default paths land there. Trust-list changes go through SharedConfig, a mutex
 * paired with the record. The local wrappers give each call its own mutex for single-thread use,
 * while the last two tests share one mutex across threads.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "config/config.hpp"
#include "config/config_json.hpp"
#include "config/file_lock.hpp"
#include "config/save.hpp"
#include "config/token.hpp"

namespace ks {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes. A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The saves on a record that only this thread uses.
Result<std::string> add_trusted_device(Config& cfg, std::string_view device_id, std::string_view name) {
  // A mutex of this call's own: nothing else can contend for it, so it only fills SharedConfig's
  // mutex slot.
  std::mutex m;
  return ks::add_trusted_device(SharedConfig{m, cfg}, device_id, name);
}
Result<std::optional<TrustedDevice>> forget_device(Config& cfg, std::string_view key) {
  std::mutex m;
  return ks::forget_device(SharedConfig{m, cfg}, key);
}

// Creates the parent folders first, then writes the text as binary with no conversion.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the Xs in place; the result is copied into dir_ before the buffer goes out
    // of scope.
    char tmpl[] = "/tmp/kestrown-config-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    // Owner rights are added back on the folder before it is removed.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  // Two trusted phones with distinct ids, names, 64-character hash strings and added times. `path`
  // decides where saves go.
  Config two_phones(const fs::path& path) {
    Config cfg;
    cfg.server_id = "sid";
    cfg.name = "Desk";
    cfg.path = path;
    cfg.trusted = {{"id-a", "Ana", std::string(64, 'a'), 10}, {"id-b", "Bo", std::string(64, 'b'), 20}};
    return cfg;
  }

  fs::path dir_;
};

TEST_F(ConfigStore, PrettyFormExactly) {
  Config cfg;
  cfg.server_id = "0e6b2a4c-1f0d-4c8e-9a57-3b2d1c0e9f8a";
  cfg.name = "Caf\xC3\xA9 \"quoted\" \\ \x01";
  cfg.port = 65535;
  EXPECT_EQ(config::to_json_text(cfg),
            "{\n"
            "  \"server_id\": \"0e6b2a4c-1f0d-4c8e-9a57-3b2d1c0e9f8a\",\n"
            "  \"name\": \"Caf\xC3\xA9 \\\"quoted\\\" \\\\ \\u0001\",\n"
            "  \"port\": 65535,\n"
            "  \"trusted\": []\n"
            "}");
  // added_unix covers the full unsigned 64-bit range, so its largest value must print with every
  // digit.
  cfg.trusted = {{"d1", "n1", "h1", 0}, {"d2", "n2", "h2", 18446744073709551615ull}};
  EXPECT_EQ(config::to_json_text(cfg),
            "{\n"
            "  \"server_id\": \"0e6b2a4c-1f0d-4c8e-9a57-3b2d1c0e9f8a\",\n"
            "  \"name\": \"Caf\xC3\xA9 \\\"quoted\\\" \\\\ \\u0001\",\n"
            "  \"port\": 65535,\n"
            "  \"trusted\": [\n"
            "    {\n"
            "      \"device_id\": \"d1\",\n"
            "      \"name\": \"n1\",\n"
            "      \"token_hash\": \"h1\",\n"
            "      \"added_unix\": 0\n"
            "    },\n"
            "    {\n"
            "      \"device_id\": \"d2\",\n"
            "      \"name\": \"n2\",\n"
            "      \"token_hash\": \"h2\",\n"
            "      \"added_unix\": 18446744073709551615\n"
            "    }\n"
            "  ]\n"
            "}");
  // What is written reads back as the same record.
  auto back = config::from_json_text(config::to_json_text(cfg));
  // The round trip compares name, port and trust list; the path is not part of the text.
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(back->name, cfg.name);
  EXPECT_EQ(back->port, cfg.port);
  EXPECT_EQ(back->trusted, cfg.trusted);
}

// Field order and surrounding whitespace do not matter, and unknown fields are skipped even when
// repeated or nested. A Config, and each TrustedDevice, may also be written as an array of its
// fields in order. A token_hash is accepted as any string, hex or not.
TEST(ConfigReading, AcceptedForms) {
  struct Case {
    const char* text;
    std::uint16_t port;
    std::size_t phones;
  };
  const Case cases[] = {
      {R"({"server_id":"s","name":"n","port":1,"trusted":[]})", 1, 0},
      {R"(  {"trusted":[],"port":65535,"name":"n","server_id":"s"}  )", 65535, 0},
      {R"({"server_id":"s","name":"n","port":1,"trusted":[],"x":1,"x":{"deep":[[[]]]}})", 1, 0},
      {R"(["s","n",2,[["d","m","h",5]]])", 2, 1},
      {R"({"server_id":"s","name":"n","port":3,"trusted":[{"added_unix":5,"token_hash":"h","name":"m","device_id":"d","extra":null}, ["d2","m2","not hex",0]]})",
       3, 2},
  };
  for (const auto& c : cases) {
    auto cfg = config::from_json_text(c.text);
    ASSERT_TRUE(cfg.ok()) << c.text << ": " << cfg.error().full();
    EXPECT_EQ(cfg->server_id, "s");
    EXPECT_EQ(cfg->port, c.port);
    EXPECT_EQ(cfg->trusted.size(), c.phones);
  }
  // The largest u64 is also read back exactly in the array form.
  auto cfg = config::from_json_text(R"(["s","n",2,[["d","m","h",18446744073709551615]]])");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->trusted[0], (TrustedDevice{"d", "m", "h", 18446744073709551615ull}));
}

// Each expected piece only has to appear somewhere in the full error chain. Several pieces include
// the line and column, counted from 1, where the bad value begins.
TEST(ConfigReading, RejectedFormsNameWhatIsWrong) {
  // Each text with a piece its error must carry.
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF"},
      {"   ", "EOF"},
      {R"({"server_id":"s","name":"n","trusted":[]})", "missing field `port`"},
      {R"({"server_id":"s","name":"n","port":1,"port":2,"trusted":[]})", "duplicate field `port`"},
      {R"({"server_id":"s","name":"n","port":1,"trusted":[{"device_id":"d","name":"m","token_hash":"h"}]})",
       "missing field `added_unix`"},
      {R"({"server_id":"s","name":"n","port":1,"trusted":[{"device_id":"d","device_id":"e","name":"m","token_hash":"h","added_unix":1}]})",
       "duplicate field `device_id`"},
      {R"({"server_id":"s","name":"n","port":65536,"trusted":[]})", "65536"},
      // 0 would leave the port to the system while the banner, the page and mDNS said 0.
      {R"({"server_id":"s","name":"n","port":0,"trusted":[]})",
       "invalid value: integer `0`, expected a port from 1 to 65535 at line 1 column 36"},
      {R"(["s","n",0,[]])", "expected a port from 1 to 65535"},
      {R"({"server_id":"s","name":"n","port":-1,"trusted":[]})", "-1"},
      {R"({"server_id":"s","name":"n","port":1.0,"trusted":[]})",
       "invalid value: floating point `1.0`, expected a port from 1 to 65535 at line 1 column 38"},
      {R"({"server_id":"s","name":"n","port":"1978","trusted":[]})",
       "invalid type: string \"1978\", expected a port from 1 to 65535 at line 1 column 41"},
      {R"({"server_id":"s","name":"n","port":70000,"trusted":[]})",
       "invalid value: integer `70000`, expected a port from 1 to 65535 at line 1 column 40"},
      {R"({"server_id":"s","name":"n","port":-5,"trusted":[]})",
       "invalid value: integer `-5`, expected a port from 1 to 65535 at line 1 column 37"},
      // A name is refused as --name refuses it.
      {R"({"server_id":"s","name":"","port":1,"trusted":[]})", "name: \"\" has no visible character at line 1 column 26"},
      {R"({"server_id":"s","name":"\u200b","port":1,"trusted":[]})", "name: \"\\u{200b}\" has no visible character"},
      {R"({"server_id":"s","name":" \t\u3000","port":1,"trusted":[]})", "has no visible character"},
      {R"(["s","",1,[]])", "name: \"\" has no visible character"},
      {R"({"server_id":"s","name":"n","port":1,"trusted":[["d","m","h",-1]]})", "-1"},
      {R"({"server_id":"s","name":"n","port":1,"trusted":[["d","m","h",18446744073709551616]]})", "u64"},
      {R"({"server_id":1,"name":"n","port":1,"trusted":[]})", "string"},
      {R"({"server_id":"s","name":null,"port":1,"trusted":[]})", "string"},
      {R"({"server_id":"s","name":"n","port":1,"trusted":{}})", "sequence"},
      {R"({"server_id":"s","name":"n","port":1,"trusted":null})", "sequence"},
      {R"(["s","n",1])", "struct Config with 4 elements"},
      {R"(["s","n",1,[],5])", "5"},
      {R"(["s","n",1,[["d","m"]]])", "struct TrustedDevice with 4 elements"},
      {R"(["s","n",1,[7]])", "struct TrustedDevice"},
      {R"("text")", "struct Config"},
      {R"(42)", "struct Config"},
      {R"({"server_id":"s","name":"n","port":1,"trusted":[]} x)", "trailing"},
      {R"({"server_id":"s","name":"n","port":1,"trusted":[],})", "line 1"},
  };
  // Every rejected text must fail, and its error must carry the piece given for it.
  for (const auto& [text, piece] : cases) {
    auto cfg = config::from_json_text(text);
    ASSERT_FALSE(cfg.ok()) << text;
    EXPECT_NE(cfg.error().full().find(piece), std::string::npos) << text << " gave: " << cfg.error().full();
  }
}

TEST_F(ConfigStore, NewDefaultFileUnderTheConfigHome) {
  auto cfg = load_config(std::nullopt);
  ASSERT_TRUE(cfg.ok()) << cfg.error().full();
  const fs::path path = dir_ / "Kestrown" / "config.json";
  EXPECT_EQ(cfg->path, path);
  EXPECT_EQ(cfg->port, 1978);
  EXPECT_TRUE(cfg->trusted.empty());
  EXPECT_EQ(slurp(path), config::to_json_text(*cfg));
  EXPECT_FALSE(fs::exists(dir_ / "Kestrown" / "config.json.tmp"));

  auto again = load_config(std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->server_id, cfg->server_id);
}

// A relative XDG_CONFIG_HOME is passed over in favour of $HOME/.config.
TEST_F(ConfigStore, RelativeConfigHomeFallsBackToTheHome) {
  const char* home = std::getenv("HOME");
  ::setenv("HOME", dir_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", "relative/conf", 1);
  auto cfg = load_config(std::nullopt);
  // HOME is restored before the assertions, so a failing assertion, which returns early, still
  // puts it back.
  if (home) ::setenv("HOME", home, 1);
  ASSERT_TRUE(cfg.ok()) << cfg.error().full();
  EXPECT_EQ(cfg->path, dir_ / ".config" / "Kestrown" / "config.json");
}

// A legacy record under Tovalink makes the load migrate it. Creating the Kestrown folder fails
// because a plain file holds that name, and that error, with its OS code, is what load_config
// returns.
TEST_F(ConfigStore, MigrationSaveFailureIsTheError) {
  Config legacy = two_phones(dir_ / "Tovalink" / "config.json");
  put(legacy.path, config::to_json_text(legacy));
  // A plain file where the new folder belongs: the migrated record cannot be saved.
  put(dir_ / "Kestrown", "");
  auto cfg = load_config(std::nullopt);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().full(),
            "creating the folder " + (dir_ / "Kestrown").string() + ": Not a directory (os error 20)");
}

// A config.json kept as a link (a dotfile manager's): read through it, saved into the file it
// names (through a temporary file beside that one), and the link stays.
TEST_F(ConfigStore, ALinkedFileIsReadAndSavedThroughTheLink) {
  const fs::path dotfiles = dir_ / "dotfiles" / "kestrown.json";
  Config stored = two_phones(dotfiles);
  put(dotfiles, config::to_json_text(stored));
  const fs::path link = dir_ / "Kestrown" / "config.json";
  fs::create_directories(link.parent_path());
  // A relative link to a relative link: each is taken from its own folder.
  fs::create_symlink("kestrown.json", dir_ / "dotfiles" / "current.json");
  // The chain is Kestrown/config.json to ../dotfiles/current.json to kestrown.json; each relative
  // target resolves from the folder holding that link.
  fs::create_symlink("../dotfiles/current.json", link);

  auto cfg = load_config(std::nullopt);
  ASSERT_TRUE(cfg.ok()) << cfg.error().full();
  EXPECT_EQ(cfg->trusted, stored.trusted);
  // The save writes into dotfiles/kestrown.json, the end of the chain. Its temporary file sits
  // beside that file, while the lock is taken beside the link.
  auto token = add_trusted_device(*cfg, "id-new", "Cy");
  ASSERT_TRUE(token.ok()) << token.error().full();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dotfiles" / "current.json"));
  auto on_disk = config::from_json_text(slurp(dotfiles));
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->trusted.size(), 3u);
  EXPECT_FALSE(fs::exists(dir_ / "dotfiles" / "kestrown.json.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "Kestrown" / "config.json.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / "Kestrown" / "config.json.lock")) << "the lock stays beside the link";
  EXPECT_FALSE(fs::exists(dir_ / "dotfiles" / "kestrown.json.lock"));
  // A failed save leaves the link, the file it names and no temporary file.
  fs::create_directory(dir_ / "dotfiles" / "kestrown.json.tmp");
  auto failed = add_trusted_device(*cfg, "id-late", "Di");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().full(),
            "writing " + (fs::canonical(dir_) / "dotfiles" / "kestrown.json").string() +
                ": Is a directory (os error 21)");
}

// A link that names no file stops the load with the path; nothing is written anywhere.
TEST_F(ConfigStore, ADanglingLinkIsAnErrorAndWritesNothing) {
  const fs::path link = dir_ / "Kestrown" / "config.json";
  fs::create_directories(link.parent_path());
  // The link is absolute and points into a folder that is never created.
  fs::create_symlink(dir_ / "gone" / "kestrown.json", link);
  // The default lookup and an explicit path to the link give the same error.
  for (const auto& given : {std::optional<fs::path>{}, std::optional<fs::path>{link}}) {
    auto cfg = load_config(given);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().full(), "reading " + link.string() + ": it is a symbolic link to " +
                                      (fs::canonical(dir_) / "gone" / "kestrown.json").string() +
                                      ", which does not exist");
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  // Only the link remains in the folder: no lock file, no temporary file and no new record were
  // made.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(link.parent_path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"config.json"});
}

TEST_F(ConfigStore, MigratedRecordPointsAtTheNewFile) {
  Config legacy = two_phones(dir_ / "Tovalink" / "config.json");
  put(legacy.path, config::to_json_text(legacy));
  // No Kestrown file exists yet, so the load finds the legacy one and writes the same serialised
  // record to the new path.
  auto cfg = load_config(std::nullopt);
  ASSERT_TRUE(cfg.ok()) << cfg.error().full();
  EXPECT_EQ(cfg->path, dir_ / "Kestrown" / "config.json");
  EXPECT_EQ(cfg->trusted, legacy.trusted);
  EXPECT_EQ(slurp(cfg->path), config::to_json_text(legacy));
}

// A syntax error is wrapped as "parsing <path>" over exactly one cause, and the bad file is left
// as it was.
TEST_F(ConfigStore, ReadAndParseErrorsCarryThePath) {
  const fs::path p = dir_ / "c.json";
  put(p, "{");
  auto bad = load_config(p);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "parsing " + p.string());
  EXPECT_EQ(bad.error().chain().size(), 2u);
  EXPECT_EQ(slurp(p), "{");

  // Invalid UTF-8 inside a string is reported under "reading", not "parsing".
  put(p, "{\"server_id\":\"\xC3\x28\"}");
  bad = load_config(p);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "reading " + p.string());

  if (::geteuid() != 0) {  // root reads whatever the mode says
    put(p, config::to_json_text(two_phones(p)));
    // Mode none removes the owner's read right, so a non-root open fails with EACCES.
    fs::permissions(p, fs::perms::none);
    bad = load_config(p);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().full(), "reading " + p.string() + ": Permission denied (os error 13)");
  }
}

TEST_F(ConfigStore, SaveReplacesTheFileAndCreatesFolders) {
  // The config file is named settings.conf, so its temporary file is settings.json.tmp, as
  // temp_path_for gives it. Both missing folders a and b are created.
  Config cfg = two_phones(dir_ / "a" / "b" / "settings.conf");
  ASSERT_TRUE(save_config(cfg).ok());
  EXPECT_EQ(slurp(cfg.path), config::to_json_text(cfg));
  cfg.name = "Renamed";
  ASSERT_TRUE(save_config(cfg).ok());
  EXPECT_EQ(slurp(cfg.path), config::to_json_text(cfg));
  EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "settings.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put straight back. New folders
  // should get 0777 narrowed by it.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
}

TEST_F(ConfigStore, AddReplacesEntriesWithTheSameIdOrName) {
  Config cfg = two_phones(dir_ / "config.json");
  cfg.trusted.push_back({"id-c", "Cy", std::string(64, 'c'), 30});

  // After this add the list is a, b, c, x.
  auto old_token = add_trusted_device(cfg, "id-x", "Old");
  ASSERT_TRUE(old_token.ok());
  // The new entry replaces every entry with its id (Ana's) or its name (Bo's) and goes to the end,
  // leaving c, x, a.
  auto token = add_trusted_device(cfg, "id-a", "Bo");  // Ana's id under Bo's name
  ASSERT_TRUE(token.ok()) << token.error().full();
  ASSERT_EQ(token->size(), 64u);
  // The token is 64 lowercase hex characters. Only its hash is stored, which the checks below
  // compare.
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);

  ASSERT_EQ(cfg.trusted.size(), 3u);
  EXPECT_EQ(cfg.trusted[0].device_id, "id-c");
  EXPECT_EQ(cfg.trusted[1].device_id, "id-x");
  const TrustedDevice& added = cfg.trusted[2];
  EXPECT_EQ(added.device_id, "id-a");
  EXPECT_EQ(added.name, "Bo");
  EXPECT_EQ(added.token_hash, hash_token(*token));
  // added_unix is the current wall-clock time, allowed 5 seconds of slack.
  EXPECT_NEAR(static_cast<double>(added.added_unix), static_cast<double>(std::time(nullptr)), 5);

  // The file holds the same list.
  auto on_disk = config::from_json_text(slurp(cfg.path));
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->trusted, cfg.trusted);

  // A new pairing of the same id replaces the old token.
  auto newer = add_trusted_device(cfg, "id-a", "Bo");
  ASSERT_TRUE(newer.ok());
  EXPECT_FALSE(verify_device_token(cfg, "id-a", *token));
  EXPECT_TRUE(verify_device_token(cfg, "id-a", *newer));
  EXPECT_TRUE(verify_device_token(cfg, "id-x", *old_token));
}

TEST_F(ConfigStore, FailedSaveDuringPairingChangesNothing) {
  Config cfg = two_phones(dir_ / "config.json");
  ASSERT_TRUE(save_config(cfg).ok());
  const std::string before = slurp(cfg.path);
  const auto trusted_before = cfg.trusted;
  // A folder at the temporary file's name makes the write fail.
  fs::create_directory(dir_ / "config.json.tmp");  // the save cannot write its temporary file

  auto token = add_trusted_device(cfg, "id-a", "Bo");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().full(), "writing " + cfg.path.string() + ": Is a directory (os error 21)");
  // Neither the list in memory nor the file changes: an add reaches the record only after the file
  // is written.
  EXPECT_EQ(cfg.trusted, trusted_before);
  EXPECT_EQ(slurp(cfg.path), before);

  // A later successful save keeps both phones.
  fs::remove(dir_ / "config.json.tmp");
  // Once the folder is gone the next add succeeds, and a and b stay at the front, ahead of the new
  // c.
  ASSERT_TRUE(add_trusted_device(cfg, "id-c", "Cy").ok());
  ASSERT_EQ(cfg.trusted.size(), 3u);
  EXPECT_EQ(cfg.trusted[0].device_id, "id-a");
  EXPECT_EQ(cfg.trusted[1].device_id, "id-b");
}

// Another process edited the file after this record was loaded: every save starts from the file's list.
TEST_F(ConfigStore, SavesStartFromTheTrustListOnDisk) {
  // Traced: the file holds a and b. `other` forgets Ana on disk, leaving b. cfg's add then starts
  // from that b and gives b, c, and cfg's list is replaced by the file's.
  Config cfg = two_phones(dir_ / "config.json");
  ASSERT_TRUE(save_config(cfg).ok());
  Config other = cfg;
  ASSERT_TRUE(forget_device(other, "Ana").ok());  // unpaired by another process
  ASSERT_TRUE(add_trusted_device(cfg, "id-c", "Cy").ok());
  auto on_disk = config::from_json_text(slurp(cfg.path));
  ASSERT_TRUE(on_disk.ok());
  ASSERT_EQ(on_disk->trusted.size(), 2u);
  EXPECT_EQ(on_disk->trusted[0].device_id, "id-b");
  EXPECT_EQ(on_disk->trusted[1].device_id, "id-c");
  EXPECT_EQ(cfg.trusted, on_disk->trusted);

  // Forgetting a phone another process already removed finds nothing and saves nothing.
  ASSERT_TRUE(forget_device(other, "Cy").ok());
  // `other` has already removed c from the file, so nothing is found and nothing is saved. cfg's
  // list is still refreshed from disk, down to b alone.
  auto r = forget_device(cfg, "id-c");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(cfg.trusted.size(), 1u);
}

TEST_F(ConfigStore, ASaveTooBigToReadBackIsRefused) {
  Config cfg = two_phones(dir_ / "config.json");
  ASSERT_TRUE(save_config(cfg).ok());
  const std::string before = slurp(cfg.path);
  // The name alone is kMaxFileBytes long, so the written text would pass the size the reader
  // takes. The save is refused, and the file keeps its old bytes.
  cfg.name = std::string(config::kMaxFileBytes, 'x');
  auto st = save_config(cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().full(), "writing " + cfg.path.string() + ": the configuration would be larger than 1 MiB");
  EXPECT_EQ(slurp(cfg.path), before);
}

// A token must match the stored hash exactly, case included, for the same id. An entry whose
// stored value is not a hash never matches, and an empty list verifies nothing.
TEST(ConfigTrust, VerifyNeedsTheSameIdAndTheExactToken) {
  Config cfg;
  const std::string token(64, 'e');
  cfg.trusted = {{"id-a", "Ana", hash_token(token), 0}, {"id-b", "Bo", "not a hash", 0}};
  EXPECT_TRUE(verify_device_token(cfg, "id-a", token));
  EXPECT_FALSE(verify_device_token(cfg, "id-b", token));
  EXPECT_FALSE(verify_device_token(cfg, "id-a", std::string(64, 'E')));
  EXPECT_FALSE(verify_device_token(cfg, "id-a", token + " "));
  EXPECT_FALSE(verify_device_token(cfg, "id-a", ""));
  EXPECT_FALSE(verify_device_token(Config{}, "id-a", token));
  // Duplicated ids from a hand-edited file: any matching entry counts.
  cfg.trusted.insert(cfg.trusted.begin(), {"id-a", "Old", "stale", 0});
  EXPECT_TRUE(verify_device_token(cfg, "id-a", token));
}

TEST(ConfigTrust, RemoveDeviceEntriesKeepsTheOrderOfTheRest) {
  std::vector<TrustedDevice> list = {{"1", "a", "", 0}, {"2", "b", "", 0}, {"3", "a", "", 0}, {"4", "d", "", 0}};
  // Every entry whose id is "4" or whose name is "a" goes, which leaves only "2". Survivors keep
  // their order.
  remove_device_entries(list, "4", "a");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].device_id, "2");
}

TEST_F(ConfigStore, ForgetPrefersTheIdAndTakesOnlyTheFirstMatch) {
  Config cfg;
  cfg.name = "Desk";
  cfg.path = dir_ / "config.json";
  // "k" is the name of the first entry and the id of the third.
  cfg.trusted = {{"1", "k", "", 0}, {"2", "twin", "", 0}, {"k", "x", "", 0}, {"4", "twin", "", 0}};

  // The key is tried as an id first, so "k" removes the third entry, not the first, whose name is
  // "k".
  auto r = forget_device(cfg, "k");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->device_id, "k");

  // A name removes only its first holder: "twin" takes id 2 and keeps id 4.
  r = forget_device(cfg, "twin");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->device_id, "2");
  ASSERT_EQ(cfg.trusted.size(), 2u);
  EXPECT_EQ(cfg.trusted[0].device_id, "1");
  EXPECT_EQ(cfg.trusted[1].device_id, "4");
  auto on_disk = config::from_json_text(slurp(cfg.path));
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->trusted, cfg.trusted);

  // With the file removed and no match, nothing is written, so the file does not come back.
  fs::remove(cfg.path);
  r = forget_device(cfg, "nobody");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(fs::exists(cfg.path));  // nothing found, nothing saved
}

TEST_F(ConfigStore, ForgetWhoseSaveFailsKeepsTheRemovalInMemory) {
  Config cfg = two_phones(dir_ / "config.json");
  fs::create_directory(dir_ / "config.json.tmp");
  // Unlike an add, a forget keeps its removal in memory even though the save failed.
  auto r = forget_device(cfg, "Ana");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "writing " + cfg.path.string() + ": Is a directory (os error 21)");
  ASSERT_EQ(cfg.trusted.size(), 1u);
  EXPECT_EQ(cfg.trusted[0].name, "Bo");
}

// While a save waits for another program's lock, the record it saves into stays free for readers;
// once the lock is let go the phone reaches the file and the record alike.
TEST_F(ConfigStore, APairingWaitingForTheFileLeavesTheRecordFree) {
  Config cfg = two_phones(dir_ / "config.json");
  ASSERT_TRUE(save_config(cfg).ok());
  std::mutex record_lock;
  // A second open of the lock file holding flock, as another program would. The pairing thread
  // must wait on it.
  int held = ::open(config::lock_path_for(cfg.path).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::optional<Result<std::string>> token;
  std::thread pairing([&] { token.emplace(ks::add_trusted_device(SharedConfig{record_lock, cfg}, "id-c", "Cy")); });
  // Gives the pairing thread time to reach the file lock before the record is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    const auto start = std::chrono::steady_clock::now();
    std::lock_guard lock(record_lock);
    // Getting the record mutex within 50 ms shows the waiting save does not hold it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(cfg.trusted.size(), 2u) << "nothing is put in before it is on disk";
  }
  ::close(held);
  pairing.join();
  ASSERT_TRUE(token && token->ok()) << (token ? token->error().full() : "no result");
  auto on_disk = config::from_json_text(slurp(cfg.path));
  ASSERT_TRUE(on_disk.ok());
  ASSERT_EQ(on_disk->trusted.size(), 3u);
  EXPECT_EQ(on_disk->trusted, cfg.trusted);
  EXPECT_TRUE(verify_device_token(cfg, "id-c", **token));
}

// Saves racing through one shared record: each puts its result in under the file's lock, so the
// record ends as the file does, with every pairing and without every forgotten phone.
TEST_F(ConfigStore, RacingSavesLoseNoneOfEachOthersChanges) {
  // Eight threads each add one new phone and forget one old one, all through the same mutex and
  // the same record. The final list and the file must both show every add and every forget.
  Config cfg = two_phones(dir_ / "config.json");
  for (int i = 0; i < 8; ++i) cfg.trusted.push_back({"old-" + std::to_string(i), "Old " + std::to_string(i), "", 1});
  ASSERT_TRUE(save_config(cfg).ok());
  std::mutex record_lock;
  std::vector<std::thread> savers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([&, i] {
      const std::string n = std::to_string(i);
      if (!ks::add_trusted_device(SharedConfig{record_lock, cfg}, "new-" + n, "New " + n).ok()) ++failures;
      auto forgotten = ks::forget_device(SharedConfig{record_lock, cfg}, "old-" + n);
      if (!forgotten.ok() || !forgotten->has_value()) ++failures;
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<std::string> ids;
  for (const auto& d : cfg.trusted) ids.push_back(d.device_id);
  // Threads finish in any order, so the ids are sorted before comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"id-a", "id-b", "new-0", "new-1", "new-2", "new-3", "new-4", "new-5",
                                           "new-6", "new-7"}));
  auto on_disk = config::from_json_text(slurp(cfg.path));
  ASSERT_TRUE(on_disk.ok());
  // The record ends identical to the file, order included.
  EXPECT_EQ(on_disk->trusted, cfg.trusted);
}

}  // namespace
}  // namespace ks
