#include "store/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace fs = std::filesystem;
using talvio::test::TempDir;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(TmpPath, AppendsSuffixToFullName) {
  EXPECT_EQ(talvio::tmp_path("a/history.tlvh", ".tmp"), fs::path("a/history.tlvh.tmp"));
  EXPECT_EQ(talvio::tmp_path("settings.json", ".tmp"), fs::path("settings.json.tmp"));
  EXPECT_EQ(talvio::tmp_path("restart-mark", ".tmp"), fs::path("restart-mark.tmp"));
}

TEST(WriteFileAtomic, CreatesMissingAncestorsAndReplacesWhole) {
  TempDir dir;
  fs::path target = dir.path() / "a" / "b" / "file.bin";
  ASSERT_TRUE(talvio::write_file_atomic(target, std::string("first\0x", 7)));
  EXPECT_EQ(slurp(target), std::string("first\0x", 7));
  ASSERT_TRUE(talvio::write_file_atomic(target, "2"));
  EXPECT_EQ(slurp(target), "2");
  ASSERT_TRUE(talvio::write_file_atomic(target, ""));
  EXPECT_EQ(slurp(target), "");
  // No temporary file is left beside the target.
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"file.bin"});
}

TEST(WriteFileAtomic, FailedRenameKeepsTargetAndLeavesNoTemporary) {
  TempDir dir;
  // A folder in the target's place makes the rename fail.
  fs::path target = dir.path() / "occupied";
  fs::create_directories(target / "inside");
  auto r = talvio::write_file_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"occupied"});
  // The next write after the obstacle is gone succeeds.
  fs::remove_all(target);
  ASSERT_TRUE(talvio::write_file_atomic(target, "new"));
  EXPECT_EQ(slurp(target), "new");
}

TEST(WriteFileAtomic, ParentThatIsAFileIsTheSystemError) {
  TempDir dir;
  ASSERT_TRUE(talvio::write_file_atomic(dir.path() / "plain", "x"));
  auto r = talvio::write_file_atomic(dir.path() / "plain" / "child", "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(dir.path() / "plain"), "x");
}

TEST(WriteFileAtomic, ReadOnlyFolderFailsAndKeepsOldContent) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  fs::path target = dir.path() / "f";
  ASSERT_TRUE(talvio::write_file_atomic(target, "old"));
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto r = talvio::write_file_atomic(target, "new");
  fs::permissions(dir.path(), fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(target), "old");
}

TEST(WriteFileAtomic, ConcurrentWritersOfOneTargetNeverMixContent) {
  TempDir dir;
  fs::path target = dir.path() / "shared.bin";
  constexpr int kWriters = 8;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Each writer's content is one repeated letter of a length of its own.
      std::string content(1000 + 997 * w, static_cast<char>('a' + w));
      for (int i = 0; i < kRounds; ++i) {
        if (!talvio::write_file_atomic(target, content)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string last = slurp(target);
  ASSERT_FALSE(last.empty());
  int w = last[0] - 'a';
  EXPECT_EQ(last, std::string(1000 + 997 * w, last[0]));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.bin"});
}
