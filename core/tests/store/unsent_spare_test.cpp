// The kept recordings when the data folder refuses writes: the spare
// folder takes them, they stay listed, readable and removable there, and
// the next start gathers them back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "spare_fixture.hpp"
#include "store/unsent_store.hpp"

namespace fs = std::filesystem;
using talvio::UnsentError;
using talvio::UnsentRecording;
using talvio::UnsentStore;
using talvio::test::Refusal;
using talvio::test::SpareFixture;
using talvio::test::slurp;
using talvio::test::spit;
using talvio::test::ids_of;
using talvio::test::wav;

namespace {

struct UnsentSpare : talvio::test::UnsentFolders {};

}  // namespace

TEST(UnsentSpare, AKeepTheDataFolderRefusesGoesToTheSpareFolder) {
  for (Refusal how : talvio::test::kRefusals) {
    SCOPED_TRACE(talvio::test::refusal_name(how));
    UnsentSpare f;
    UnsentStore store = f.store();
    if (!f.refuse(how, [&] { ASSERT_TRUE(store.keep(wav("before"), 1.0, 50)); })) {
      std::printf("skipped: %s cannot be made here (mounting is not permitted)\n", talvio::test::refusal_name(how));
      continue;
    }
    auto kept = store.keep(wav("RIFF-wav"), 2.0, 200);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, (UnsentRecording{"200-2000-0", 200, 2.0}));
    EXPECT_TRUE(fs::is_regular_file(f.spare_dir() / "200-2000-0.tlva"));
    EXPECT_EQ(fs::status(f.spare()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Listed with the others, and read and removed like them.
    auto list = store.list();
    if (how == Refusal::FileInTheWay) {
      // The data folder's own listing fails: nothing would say what it holds.
      EXPECT_FALSE(list);
    } else {
      ASSERT_TRUE(list) << list.error().message();
      EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"50-1000-0", "200-2000-0"}));
    }
    EXPECT_EQ(*store.read("200-2000-0"), wav("RIFF-wav"));
    ASSERT_TRUE(store.remove("200-2000-0"));
    EXPECT_FALSE(fs::exists(f.spare_dir() / "200-2000-0.tlva"));
    EXPECT_EQ(store.remove("200-2000-0").error(), UnsentError::no_recording("200-2000-0"));
  }
}

TEST(UnsentSpare, WhatNeitherPlaceTakesFailsWithBothReasons) {
  UnsentSpare f;
  ASSERT_TRUE(f.refuse(Refusal::FileInTheWay));
  spit(f.spare(), "a file where the spare folder goes");
  auto kept = f.store().keep(wav("wav"), 1, 1);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind, UnsentError::Kind::Io);
  const std::string text = kept.error().message();
  EXPECT_EQ(text.rfind("could not read or write kept recordings in " + f.main_dir().string() + ": ", 0), 0u) << text;
  EXPECT_NE(text.find("; not kept in the spare folder either: the spare folder " + f.spare().string() +
                      " is not a folder"),
            std::string::npos)
      << text;

  // Without a spare folder the error is the data folder's alone, as before.
  auto alone = UnsentStore(f.main_dir(), f.unsent_key).keep(wav("wav"), 1, 1);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text.find("spare"), std::string::npos);
}

TEST(UnsentSpare, ASealingFailureWritesNothingAnywhere) {
  UnsentSpare f;
  ASSERT_TRUE(f.refuse(Refusal::FileInTheWay));
  f.keys->inject(talvio::MemoryKeyStore::Failure::Locked);
  auto kept = f.store().keep(wav("wav"), 1, 1);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind, UnsentError::Kind::Crypto);
  EXPECT_FALSE(fs::exists(f.spare()));
}

TEST(UnsentSpare, IdsAreUniqueAcrossBothPlaces) {
  UnsentSpare f;
  UnsentStore store = f.store();
  ASSERT_TRUE(f.refuse(Refusal::FileInTheWay));
  ASSERT_EQ(store.keep(wav("in the spare folder"), 1.0, 7)->id, "7-1000-0");
  f.allow();
  // The data folder takes writes again: the next keep of the same second
  // and length must not take the name the spare folder holds.
  ASSERT_EQ(store.keep(wav("in the data folder"), 1.0, 7)->id, "7-1000-1");
  // Junk under a name is no recording, but the name is still not reused.
  spit(f.spare_dir() / "7-1000-2.tlva", "planted");
  EXPECT_EQ(store.keep(wav("third"), 1.0, 7)->id, "7-1000-3");
  EXPECT_EQ(*store.read("7-1000-0"), wav("in the spare folder"));
  EXPECT_EQ(*store.read("7-1000-1"), wav("in the data folder"));
  // An id in both places (a move cut short) is listed once and removed from both.
  fs::copy_file(f.main_dir() / "7-1000-1.tlva", f.spare_dir() / "7-1000-1.tlva");
  EXPECT_EQ(ids_of(*store.list()), (std::vector<std::string>{"7-1000-0", "7-1000-1", "7-1000-3"}));
  ASSERT_TRUE(store.remove("7-1000-1"));
  EXPECT_FALSE(fs::exists(f.main_dir() / "7-1000-1.tlva"));
  EXPECT_FALSE(fs::exists(f.spare_dir() / "7-1000-1.tlva"));
}

TEST(UnsentSpare, TheNextStartGathersWhatItCanAndLeavesTheRestListed) {
  for (Refusal how : talvio::test::kRefusals) {
    SCOPED_TRACE(talvio::test::refusal_name(how));
    UnsentSpare f;
    if (!f.refuse(how)) continue;
    UnsentStore store = f.store();
    ASSERT_TRUE(store.keep(wav("one"), 1.0, 10));
    ASSERT_TRUE(store.keep(wav("two"), 2.0, 20));
    const std::string sealed = slurp(f.spare_dir() / "10-1000-0.tlva");

    // Started again while the data folder still refuses: both stay, listed
    // (where the data folder can be listed) and readable.
    f.restart();
    UnsentStore again = f.store();
    auto still = again.gather();
    EXPECT_EQ(still.moved, 0u);
    EXPECT_EQ(still.left, 2u);
    EXPECT_NE(still.problem.find("could not move"), std::string::npos) << still.problem;
    EXPECT_EQ(*again.read("20-2000-0"), wav("two"));
    if (how != Refusal::FileInTheWay) {
      EXPECT_EQ(ids_of(*again.list()), (std::vector<std::string>{"10-1000-0", "20-2000-0"}));
    }

    // Once it takes writes, the next start moves them back unchanged.
    f.allow();
    f.restart();
    UnsentStore later = f.store();
    auto gathered = later.gather();
    EXPECT_EQ(gathered.moved, 2u);
    EXPECT_EQ(gathered.left, 0u);
    EXPECT_EQ(gathered.problem, "");
    EXPECT_EQ(slurp(f.main_dir() / "10-1000-0.tlva"), sealed);
    EXPECT_FALSE(fs::exists(f.spare_dir() / "10-1000-0.tlva"));
    EXPECT_EQ(ids_of(*later.list()), (std::vector<std::string>{"10-1000-0", "20-2000-0"}));
    EXPECT_EQ(*later.read("10-1000-0"), wav("one"));
  }
}

TEST(UnsentSpare, GatheringANameTakenInTheDataFolder) {
  UnsentSpare f;
  UnsentStore store = f.store();
  ASSERT_TRUE(store.keep(wav("same"), 1.0, 5));   // 5-1000-0 in the data folder
  ASSERT_TRUE(store.keep(wav("other"), 1.0, 6));  // 6-1000-0 in the data folder
  // A copy of the first left in the spare folder by a move cut short, and a
  // different recording under the second's name (a foreign program's
  // doing): the copy goes, the other moves under a free id.
  fs::create_directories(f.spare_dir());
  fs::permissions(f.spare(), fs::perms::owner_all);
  fs::copy_file(f.main_dir() / "5-1000-0.tlva", f.spare_dir() / "5-1000-0.tlva");
  spit(f.spare_dir() / "6-1000-0.tlva", *talvio::seal(f.unsent_key, wav("different")));
  auto gathered = store.gather();
  EXPECT_EQ(gathered.moved, 2u);
  EXPECT_EQ(ids_of(*store.list()), (std::vector<std::string>{"5-1000-0", "6-1000-0", "6-1000-1"}));
  EXPECT_EQ(*store.read("5-1000-0"), wav("same"));
  EXPECT_EQ(*store.read("6-1000-0"), wav("other"));
  EXPECT_EQ(*store.read("6-1000-1"), wav("different"));
  EXPECT_TRUE(fs::is_empty(f.spare_dir()));
}

TEST(UnsentSpare, GatheringFromAnotherFileSystemCopies) {
  UnsentSpare f;
  talvio::test::SmallTmpfs other(f.spare());
  if (!other.mounted()) GTEST_SKIP() << "mounting is not permitted here";
  ASSERT_EQ(::chmod(f.spare().c_str(), 0700), 0);
  UnsentStore store = f.store();
  ASSERT_TRUE(f.refuse(Refusal::FileInTheWay));
  ASSERT_TRUE(store.keep(wav("across"), 1.0, 3));
  const std::string sealed = slurp(f.spare_dir() / "3-1000-0.tlva");
  f.allow();
  auto gathered = store.gather();
  EXPECT_EQ(gathered.moved, 1u) << gathered.problem;
  EXPECT_EQ(slurp(f.main_dir() / "3-1000-0.tlva"), sealed);
  EXPECT_FALSE(fs::exists(f.spare_dir() / "3-1000-0.tlva"));
}

TEST(UnsentSpare, ASpareFolderThatIsNotPrivateIsNeitherUsedNorRead) {
  UnsentSpare f;
  UnsentStore store = f.store();
  ASSERT_TRUE(store.keep(wav("mine"), 1.0, 1));
  // Someone else's files in a folder open to others.
  fs::create_directories(f.spare_dir());
  ASSERT_EQ(::chmod(f.spare().c_str(), 0755), 0);
  spit(f.spare_dir() / "9-0-0.tlva", "planted");
  EXPECT_EQ(ids_of(*store.list()), std::vector<std::string>{"1-1000-0"});
  EXPECT_EQ(store.read("9-0-0").error(), UnsentError::no_recording("9-0-0"));
  EXPECT_EQ(store.remove("9-0-0").error(), UnsentError::no_recording("9-0-0"));
  auto gathered = store.gather();
  EXPECT_EQ(gathered.moved, 0u);
  EXPECT_NE(gathered.problem.find("is open to other users"), std::string::npos) << gathered.problem;
  EXPECT_FALSE(fs::exists(f.main_dir() / "9-0-0.tlva"));

  ASSERT_TRUE(f.refuse(Refusal::FileInTheWay));
  auto kept = store.keep(wav("wav"), 1, 2);
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().text.find("is open to other users"), std::string::npos) << kept.error().text;
  EXPECT_EQ(fs::directory_iterator(f.spare_dir())->path().filename(), "9-0-0.tlva");
}
