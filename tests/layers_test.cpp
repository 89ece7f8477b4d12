// The folders of src/ stand in layers: an include may reach into its own folder or a lower
// one, never a higher one, so that the lower floors build and test without the upper ones.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Higher numbers stand above lower ones; the files directly in src/ are the base.
const std::map<std::string, int> kRank = {
    {"main", 13},      {"dispatch", 12},  {"macros", 11},   {"server", 10},   {"approval", 9},
    {"pairing_page", 8}, {"clipboard", 7}, {"actions", 7},  {"discovery", 7}, {"linux", 6},
    {"state", 5},      {"input", 4},      {"screen", 4},    {"config", 4},    {"netiface", 4},
    {"protocol", 3},   {"runtime", 2},    {"json", 2},      {"logging", 1},   {"", 0},
};

std::string folder_of(const fs::path& relative) {
  auto it = relative.begin();
  return std::next(it) == relative.end() ? std::string() : it->string();
}

TEST(Layers, NoIncludeReachesIntoAHigherFolder) {
  const char* root = std::getenv("KESTROWN_SOURCE");
  ASSERT_NE(root, nullptr);
  const fs::path src = fs::path(root) / "src";
  const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> upward;
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), src);
    const auto own = kRank.find(folder_of(rel));
    ASSERT_NE(own, kRank.end()) << "a folder without a layer: " << rel;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const auto target = kRank.find(folder_of(fs::path(m[1].str())));
      ASSERT_NE(target, kRank.end()) << rel << ":" << n << " includes an unknown folder: " << m[1];
      if (target->first != own->first && target->second >= own->second)
        upward.push_back(rel.string() + ":" + std::to_string(n) + " includes " + m[1].str());
    }
  }
  EXPECT_GT(files, 100);
  EXPECT_TRUE(upward.empty()) << ::testing::PrintToString(upward);
}

}  // namespace
