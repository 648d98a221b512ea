#include "store/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "store/draft_store.hpp"
#include "store/history_store.hpp"
#include "store/unsent_store.hpp"
#include "small_tmpfs.hpp"
#include "store_fixture.hpp"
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

namespace {

// The id of a process that has certainly ended (forked, exited, reaped).
long long ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

void touch(const fs::path& p) { std::ofstream(p, std::ios::binary) << "left over"; }

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(TemporaryOwner, ReadsOnlyTheProgramsOwnTemporaryNames) {
  using talvio::temporary_owner;
  EXPECT_EQ(temporary_owner("history.tlvh.123-4.tmp"), 123);
  EXPECT_EQ(temporary_owner("history.tlvh.123-4.tmp", "history.tlvh"), 123);
  EXPECT_FALSE(temporary_owner("history.tlvh.123-4.tmp", "draft.tlvd"));
  for (const char* name : {"notes.tmp", "a.tmp", ".123-4.tmp", "a.12x-4.tmp", "a.123-.tmp", "a.-4.tmp", "a.123-4",
                           "a.123-4.tmp.old", "a.12345678901-1.tmp"}) {
    EXPECT_FALSE(temporary_owner(name)) << name;
  }
}

// Temporaries of killed writers go on the next write of their target and at
// start-up; one that a living process may still be writing stays.
TEST(WriteFileAtomic, RemovesStaleTemporariesButNoLiveOnes) {
  TempDir dir;
  const std::string dead = std::to_string(ended_pid());
  const std::string own = std::to_string(::getpid());
  const std::string living = std::to_string(::getppid());
  fs::create_directories(dir.path() / "unsent");
  for (const std::string& name : {"settings.json." + dead + "-0.tmp", "settings.json." + own + "-99.tmp",
                                  "settings.json." + living + "-1.tmp", "history.tlvh." + dead + "-3.tmp",
                                  std::string("notes.tmp"), std::string("settings.json.abc.tmp")}) {
    touch(dir.path() / name);
  }
  touch(dir.path() / "unsent" / ("1-2-0.tlva." + dead + "-5.tmp"));

  ASSERT_TRUE(talvio::write_file_atomic(dir.path() / "settings.json", "{}"));
  const std::vector<std::string> after_write = sorted(
      {"history.tlvh." + dead + "-3.tmp", "notes.tmp", "settings.json", "settings.json." + living + "-1.tmp",
       "settings.json." + own + "-99.tmp", "settings.json.abc.tmp", "unsent"});
  EXPECT_EQ(names_in(dir.path()), after_write);
  EXPECT_EQ(slurp(dir.path() / "settings.json"), "{}");

  talvio::remove_stale_temporaries(dir.path());
  const std::vector<std::string> after_start = sorted({"notes.tmp", "settings.json", "settings.json." + living + "-1.tmp",
                                                       "settings.json." + own + "-99.tmp", "settings.json.abc.tmp",
                                                       "unsent"});
  EXPECT_EQ(names_in(dir.path()), after_start);
  EXPECT_TRUE(names_in(dir.path() / "unsent").empty());
}

namespace {

// Fails the next `failing_syncs` folder flushes with EIO.
std::atomic<int> failing_syncs{0};
int failing_sync(int fd) {
  if (failing_syncs.fetch_sub(1) > 0) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

struct FailingFolderSync {
  explicit FailingFolderSync(int count) {
    failing_syncs = count;
    previous = talvio::set_folder_sync_for_tests(&failing_sync);
  }
  ~FailingFolderSync() { talvio::set_folder_sync_for_tests(previous); }
  talvio::FolderSync previous;
};

}  // namespace

// Once the rename is done the target holds the new bytes, whatever the
// folder's flush says: the write is written, with the flush's failure kept.
TEST(WriteFileAtomic, AFailedFolderFlushStillReportsTheWrite) {
  TempDir dir;
  const fs::path target = dir.path() / "file";
  ASSERT_TRUE(talvio::write_file_atomic(target, "old"));
  {
    FailingFolderSync failing(1);
    auto r = talvio::write_file_atomic(target, "new");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->folder_flushed());
    EXPECT_EQ(r->folder_flush, std::errc::io_error);
  }
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"});
  auto again = talvio::write_file_atomic(target, "again");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->folder_flushed());
  EXPECT_EQ(slurp(target), "again");
}

// Each store takes such a write for written: one copy, in the data folder,
// and nothing in the spare folder that a later start would have to sort out.
TEST(WriteFileAtomic, AFailedFolderFlushLeavesOneCopyInEveryStore) {
  struct Case {
    const char* name;
    // Writes once with the flush failing; true when the store said written.
    std::function<bool(talvio::test::StoreFixture&, const fs::path& spare)> write;
    // The file that holds it in the data folder, relative to it.
    std::function<std::vector<std::string>(talvio::test::StoreFixture&, const fs::path& spare)> read_back;
  };
  const Case cases[] = {
      {"the draft",
       [](talvio::test::StoreFixture& f, const fs::path& spare) {
         talvio::DraftStore store(f.data() / "draft.tlvd", f.unsent_key, spare);
         return store.save({"new", ""}).ok();
       },
       [](talvio::test::StoreFixture& f, const fs::path& spare) {
         talvio::DraftStore store(f.data() / "draft.tlvd", f.unsent_key, spare);
         return std::vector<std::string>{store.read()->value().dictation};
       }},
      {"the history",
       [](talvio::test::StoreFixture& f, const fs::path&) {
         talvio::HistoryStore store(f.data() / "history.tlvh", f.history_key);
         return store.add("a new entry", std::nullopt, 1).ok();
       },
       [](talvio::test::StoreFixture& f, const fs::path&) {
         talvio::HistoryStore store(f.data() / "history.tlvh", f.history_key);
         std::vector<std::string> out;
         auto listed = store.list(std::nullopt);
         if (listed) {
           for (const auto& e : *listed) out.push_back(e.text);
         }
         return out;
       }},
      {"a kept recording",
       [](talvio::test::StoreFixture& f, const fs::path& spare) {
         talvio::UnsentStore store(f.data() / "unsent", f.unsent_key, spare);
         return store.keep(talvio::test::wav("new"), 1.0, 1).ok();
       },
       [](talvio::test::StoreFixture& f, const fs::path& spare) {
         talvio::UnsentStore store(f.data() / "unsent", f.unsent_key, spare);
         std::vector<std::string> out;
         auto listed = store.list();
         if (listed) {
           for (const auto& r : *listed) out.push_back(r.id);
         }
         return out;
       }},
  };
  const std::vector<std::vector<std::string>> want = {{"new"}, {"a new entry"}, {"1-1000-0"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    talvio::test::StoreFixture f;
    const fs::path spare = f.dir.path() / "spare";
    {
      // Every flush fails, so a retry elsewhere would fail as well.
      FailingFolderSync failing(1000);
      EXPECT_TRUE(c.write(f, spare));
    }
    EXPECT_FALSE(fs::exists(spare));
    EXPECT_EQ(c.read_back(f, spare), want[i]);
  }
}

// A draft whose data folder cannot be flushed stays there as the one copy.
TEST(WriteFileAtomic, AFailedFolderFlushKeepsTheDraftWhereItWasWritten) {
  talvio::test::StoreFixture f;
  const fs::path spare = f.dir.path() / "spare";
  talvio::DraftStore store(f.data() / "draft.tlvd", f.unsent_key, spare);
  ASSERT_TRUE(store.save({"old", ""}));
  {
    FailingFolderSync failing(1);
    ASSERT_TRUE(store.save({"new", ""}));
  }
  EXPECT_FALSE(fs::exists(spare / "draft.tlvd"));
  EXPECT_EQ(*store.read(), (talvio::Draft{"new", ""}));
  // And the next save goes over it as over any draft of its own.
  ASSERT_TRUE(store.save({"newer", ""}));
  EXPECT_EQ(*store.read(), (talvio::Draft{"newer", ""}));
  EXPECT_EQ(names_in(f.data()), std::vector<std::string>{"draft.tlvd"});
}

// A move to another file system copies; while the copy's folder is not
// flushed the original stays too, so a power cut cannot leave the file in
// neither place.
TEST(MoveFileAtomic, AcrossFileSystemsTheOriginalStaysUntilTheCopyIsFlushed) {
  TempDir dir;
  talvio::test::SmallTmpfs other(dir.path() / "other");
  if (!other.mounted()) GTEST_SKIP() << "mounting is not permitted here";
  const fs::path from = dir.path() / "from";
  const fs::path to = other.path() / "to";
  ASSERT_TRUE(talvio::write_file_atomic(from, "bytes"));
  {
    FailingFolderSync failing(1);
    ASSERT_TRUE(talvio::move_file_atomic(from, to));
  }
  EXPECT_EQ(slurp(to), "bytes");
  EXPECT_EQ(slurp(from), "bytes");
  ASSERT_TRUE(talvio::move_file_atomic(from, to));
  EXPECT_EQ(slurp(to), "bytes");
  EXPECT_FALSE(fs::exists(from));
}
