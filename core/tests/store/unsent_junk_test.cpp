// What the kept-recordings store finds on disk is not trusted by its name:
// junk under a recording's name, in either place, is never listed, read,
// removed or gathered, and a recording that cannot be decrypted stays where
// it is for the key that sealed it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "spare_fixture.hpp"
#include "store/file_io.hpp"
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

struct UnsentJunk : talvio::test::UnsentFolders {
  void make_spare() {
    fs::create_directories(spare_dir());
    fs::permissions(spare(), fs::perms::owner_all);
  }
};

// What a path is, to show it was left as it was.
std::string fingerprint(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "gone";
  std::string out = std::to_string(st.st_mode & S_IFMT) + ":" + std::to_string(st.st_size);
  if (S_ISREG(st.st_mode) && st.st_size < 4096) out += ":" + slurp(p);
  if (S_ISLNK(st.st_mode)) out += ":" + fs::read_symlink(p).string();
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

TEST(UnsentJunk, IsNeverListedReadRemovedOrGathered) {
  struct Junk {
    const char* name;
    std::function<void(UnsentJunk&, const fs::path& file, const fs::path& real)> plant;
  };
  const std::vector<Junk> junk = {
      {"junk bytes", [](UnsentJunk&, const fs::path& file, const fs::path&) { spit(file, "no recording at all"); }},
      {"an empty file", [](UnsentJunk&, const fs::path& file, const fs::path&) { spit(file, ""); }},
      {"a folder", [](UnsentJunk&, const fs::path& file, const fs::path&) { fs::create_directories(file / "x"); }},
      {"a symbolic link to a real recording",
       [](UnsentJunk&, const fs::path& file, const fs::path& real) { fs::create_symlink(real, file); }},
      {"a FIFO", [](UnsentJunk&, const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a sparse file of 4 GiB under a one-second id",
       [](UnsentJunk&, const fs::path& file, const fs::path&) {
         spit(file, "TLV1");
         ASSERT_EQ(::truncate(file.c_str(), off_t(4) << 30), 0);
       }},
      {"the right size but another header",
       [](UnsentJunk&, const fs::path& file, const fs::path&) { spit(file, "XLV1" + std::string(2000, 'x')); }},
      {"a sealed file too short to hold a WAV header",
       [](UnsentJunk& f, const fs::path& file, const fs::path&) { spit(file, *talvio::seal(f.unsent_key, "RIFF")); }},
  };
  for (bool in_spare : {false, true}) {
    for (const auto& j : junk) {
      SCOPED_TRACE(std::string(j.name) + (in_spare ? " in the spare folder" : " in the data folder"));
      UnsentJunk f;
      UnsentStore store = f.store();
      ASSERT_TRUE(store.keep(wav("real"), 1.0, 1));  // 1-1000-0 in the data folder
      f.make_spare();
      const fs::path real = f.main_dir() / "1-1000-0.tlva";
      const fs::path planted = (in_spare ? f.spare_dir() : f.main_dir()) / "5-1000-0.tlva";
      j.plant(f, planted, real);
      const std::string before = fingerprint(planted);
      const long rss_before = peak_rss_kib();

      EXPECT_EQ(ids_of(*store.list()), std::vector<std::string>{"1-1000-0"});
      auto listing = store.list_with_problems();
      EXPECT_EQ(ids_of(listing.recordings), std::vector<std::string>{"1-1000-0"});
      EXPECT_FALSE(listing.error);
      EXPECT_EQ(listing.refused, 1u);
      EXPECT_EQ(store.read("5-1000-0").error(), UnsentError::no_recording("5-1000-0"));
      EXPECT_EQ(store.remove("5-1000-0").error(), UnsentError::no_recording("5-1000-0"));

      auto gathered = store.gather();
      EXPECT_EQ(gathered.moved, 0u);
      EXPECT_EQ(gathered.left, in_spare ? 1u : 0u);
      EXPECT_EQ(gathered.refused, in_spare ? 1u : 0u);
      if (in_spare) {
        EXPECT_NE(gathered.problem.find(planted.string()), std::string::npos) << gathered.problem;
      }

      // Nothing was read whole, and nothing was changed.
      EXPECT_LT(peak_rss_kib() - rss_before, 256 * 1024);
      EXPECT_EQ(fingerprint(planted), before);
      const std::vector<std::string> in_data_folder =
          in_spare ? std::vector<std::string>{"1-1000-0.tlva"}
                   : std::vector<std::string>{"1-1000-0.tlva", "5-1000-0.tlva"};
      EXPECT_EQ(names_in(f.main_dir()), in_data_folder);
      EXPECT_EQ(*store.read("1-1000-0"), wav("real"));
      // Its name stays taken: a new recording never goes over it.
      EXPECT_EQ(store.keep(wav("next"), 1.0, 5)->id, "5-1000-1");
    }
  }
}

TEST(UnsentJunk, JunkInOnePlaceDoesNotHideTheRecordingInTheOther) {
  UnsentJunk f;
  UnsentStore store = f.store();
  ASSERT_TRUE(f.refuse(Refusal::FileInTheWay));
  ASSERT_TRUE(store.keep(wav("kept while refused"), 2.0, 9));  // in the spare folder
  f.allow();
  spit(f.main_dir() / "9-2000-0.tlva", "junk where the data folder's copy would be");
  EXPECT_EQ(ids_of(*store.list()), std::vector<std::string>{"9-2000-0"});
  EXPECT_EQ(*store.read("9-2000-0"), wav("kept while refused"));
  // The recording moves back under the next free id; the junk stays.
  auto gathered = store.gather();
  EXPECT_EQ(gathered.moved, 1u) << gathered.problem;
  EXPECT_EQ(slurp(f.main_dir() / "9-2000-0.tlva"), "junk where the data folder's copy would be");
  EXPECT_EQ(ids_of(*store.list()), std::vector<std::string>{"9-2000-1"});
  EXPECT_EQ(*store.read("9-2000-1"), wav("kept while refused"));
}

TEST(UnsentJunk, SizesFollowTheLengthTheIdStates) {
  // 16 kHz mono 16-bit is far inside; the bound is the highest capture
  // rate, held unencoded, with half a millisecond's rounding and a little
  // slack.
  const auto one_second = talvio::unsent_file_sizes(1000);
  EXPECT_EQ(one_second.min, 32u + 44u);
  EXPECT_GE(one_second.max, 32u + 44u + 2u * 384000u + 2u * 192u);
  EXPECT_LT(one_second.max, 32u + 44u + 2u * 384000u + 4096u);
  EXPECT_GE(talvio::unsent_file_sizes(0).max, 32u + 44u + 2u * 192u);
  EXPECT_EQ(talvio::unsent_file_sizes(UINT64_MAX).max, UINT64_MAX);

  UnsentJunk f;
  UnsentStore store = f.store();
  const std::string fallback(44 + 2 * 384000, 'w');  // a second held at the highest rate
  ASSERT_TRUE(store.keep(fallback, 1.0, 1));
  ASSERT_TRUE(store.keep(wav("a second at 16 kHz") + std::string(2 * 16000, '\0'), 1.0, 2));
  // Exactly the largest size an id allows is listed; a byte more is not.
  spit(f.main_dir() / "3-1000-0.tlva", "TLV1" + std::string(one_second.max - 4, 'x'));
  spit(f.main_dir() / "4-1000-0.tlva", "TLV1" + std::string(one_second.max - 3, 'x'));
  spit(f.main_dir() / "5-0-0.tlva", "TLV1" + std::string(32 + 44 - 4, 'x'));
  spit(f.main_dir() / "6-0-0.tlva", "TLV1" + std::string(32 + 44 - 5, 'x'));
  EXPECT_EQ(ids_of(*store.list()), (std::vector<std::string>{"1-1000-0", "2-1000-0", "3-1000-0", "5-0-0"}));
  EXPECT_EQ(*store.read("1-1000-0"), fallback);
  EXPECT_EQ(store.read("4-1000-0").error(), UnsentError::no_recording("4-1000-0"));
}

TEST(UnsentJunk, AFolderThatCannotBeListedDoesNotHideTheOther) {
  UnsentJunk f;
  UnsentStore store = f.store();
  ASSERT_TRUE(f.refuse(Refusal::FileInTheWay));
  ASSERT_TRUE(store.keep(wav("spare"), 1.0, 4));
  auto listing = store.list_with_problems();
  EXPECT_EQ(ids_of(listing.recordings), std::vector<std::string>{"4-1000-0"});
  ASSERT_TRUE(listing.error);
  EXPECT_EQ(listing.error->kind, UnsentError::Kind::Io);
  EXPECT_EQ(listing.error->path, f.main_dir().string());
  // The plain list still fails as a whole.
  EXPECT_EQ(store.list().error(), *listing.error);
}

// The credential store lost the data key and the start made a new one:
// every kept recording then fails to open with the key at hand. Each is the
// only copy of what was said, so each stays where it is, listed, named once
// in the log, and the first key back opens every one.
TEST(UnsentJunk, RecordingsSealedWithAnotherKeyStayForThatKey) {
  UnsentJunk f;
  std::vector<std::string> ids;
  {
    UnsentStore store = f.store();
    for (std::uint64_t i = 1; i <= 5; ++i) ids.push_back(store.keep(wav("said " + std::to_string(i)), 1.0, i)->id);
    // One in the spare folder too.
    f.make_spare();
    spit(f.spare_dir() / "6-1000-0.tlva", *talvio::seal(f.unsent_key, wav("said 6")));
    ids.push_back("6-1000-0");
  }
  const std::string first_key = *f.keys->peek(talvio::KeyEntry::unsent_key());

  f.keys->erase(talvio::KeyEntry::unsent_key());
  f.restart();
  UnsentStore store = f.store();
  // A new recording seals with a new key.
  const std::string later = store.keep(wav("said later"), 1.0, 9)->id;
  ASSERT_NE(*f.keys->peek(talvio::KeyEntry::unsent_key()), first_key);
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < 2; ++round) {
    for (const auto& id : ids) {
      EXPECT_EQ(store.read(id).error(), UnsentError::crypto(talvio::SealError::undecryptable())) << id;
    }
  }
  const std::string logged = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> all = ids;
  all.push_back(later);
  EXPECT_EQ(ids_of(*store.list()), all);
  for (const auto& id : ids) {
    const std::string name = id + ".tlva";
    std::size_t times = 0;
    for (std::size_t at = logged.find(name); at != std::string::npos; at = logged.find(name, at + 1)) ++times;
    EXPECT_EQ(times, 1u) << name << "\n" << logged;
  }
  EXPECT_EQ(names_in(f.main_dir()).size(), 6u);
  EXPECT_EQ(names_in(f.spare_dir()), std::vector<std::string>{"6-1000-0.tlva"});

  // The first key back opens every one of them (and the later one no more).
  f.keys->put(talvio::KeyEntry::unsent_key(), first_key);
  f.restart();
  UnsentStore back = f.store();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(*back.read(ids[i]), wav("said " + std::to_string(i + 1))) << ids[i];
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(back.read(later).error(), UnsentError::crypto(talvio::SealError::undecryptable()));
  ::testing::internal::GetCapturedStderr();

  // The credential store failing says nothing about a file: it stays.
  f.restart();
  UnsentStore again = f.store();
  f.keys->inject(talvio::MemoryKeyStore::Failure::Unavailable);
  EXPECT_EQ(again.read(ids[0]).error().seal.kind, talvio::SealError::Kind::KeyStore);
  f.keys->inject(talvio::MemoryKeyStore::Failure::None);
  EXPECT_EQ(*again.read(ids[0]), wav("said 1"));
}

// An earlier version moved a recording that did not open aside (and kept
// only a few): the next start lists every one still there again, under its
// id or the next free one, for the key that sealed it; junk stays aside.
TEST(UnsentJunk, RecordingsSetAsideByAnEarlierVersionAreListedAgain) {
  UnsentJunk f;
  UnsentStore store = f.store();
  ASSERT_TRUE(store.keep(wav("kept since"), 1.0, 2));  // 2-1000-0 is taken
  const std::string one = *talvio::seal(f.unsent_key, wav("one"));
  const std::string two = *talvio::seal(f.unsent_key, wav("two"));
  const std::string three = *talvio::seal(f.unsent_key, wav("three"));
  spit(f.main_dir() / "1-1000-0.tlva.unreadable-100", one);
  spit(f.main_dir() / "2-1000-0.tlva.unreadable-200-2", two);
  spit(f.main_dir() / "7-1000-0.tlva.unreadable-300", "junk, no recording");
  spit(f.main_dir() / "draft.tlvd.unreadable-300", "a draft's");
  f.make_spare();
  spit(f.spare_dir() / "3-1000-0.tlva.unreadable-5", three);

  ::testing::internal::CaptureStderr();
  (void)store.gather();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("1-1000-0.tlva.unreadable-100, set aside by an earlier version, is listed again"),
            std::string::npos)
      << logged;
  EXPECT_EQ(ids_of(*store.list()), (std::vector<std::string>{"1-1000-0", "2-1000-0", "2-1000-1", "3-1000-0"}));
  EXPECT_EQ(*store.read("1-1000-0"), wav("one"));
  EXPECT_EQ(*store.read("2-1000-1"), wav("two"));
  EXPECT_EQ(*store.read("3-1000-0"), wav("three"));
  EXPECT_EQ(slurp(f.main_dir() / "7-1000-0.tlva.unreadable-300"), "junk, no recording");
  EXPECT_EQ(slurp(f.main_dir() / "draft.tlvd.unreadable-300"), "a draft's");
}

// A copy set aside while another copy of the same recording holds its name
// (a data-folder and a spare-folder copy gathered after a move cut short)
// is not listed a second time: it stays aside, on disk, named once in the
// log, until the recording it copies moves from the spare folder (then it
// goes). A different recording, or a file that cannot be shown to be a
// copy, is listed again as before.
TEST(UnsentJunk, ASecondCopySetAsideIsNotListedAgain) {
  struct Case {
    const char* name;
    // Lays out the files; `said` is the sealed recording 5-1000-0.
    std::function<void(UnsentJunk&, const std::string& said)> lay_out;
    std::vector<std::string> listed;
    // The copy that stays aside, or empty when none does.
    std::function<fs::path(const UnsentJunk&)> left;
    // The copy goes as the recording it copies moves into the data folder.
    bool goes_with_the_move = false;
  };
  auto data_aside = [](const UnsentJunk& f) { return f.main_dir() / "5-1000-0.tlva.unreadable-100"; };
  auto spare_aside = [](const UnsentJunk& f) { return f.spare_dir() / "5-1000-0.tlva.unreadable-5"; };
  const Case cases[] = {
      {"the same bytes aside beside the named copy",
       [&](UnsentJunk& f, const std::string& said) {
         spit(f.main_dir() / "5-1000-0.tlva", said);
         spit(data_aside(f), said);
       },
       {"5-1000-0"}, data_aside},
      {"aside in the data folder, the named copy in the spare folder",
       [&](UnsentJunk& f, const std::string& said) {
         spit(f.spare_dir() / "5-1000-0.tlva", said);
         spit(data_aside(f), said);
       },
       {"5-1000-0"}, data_aside, true},
      {"aside in the spare folder, the named copy in the data folder",
       [&](UnsentJunk& f, const std::string& said) {
         spit(f.main_dir() / "5-1000-0.tlva", said);
         spit(spare_aside(f), said);
       },
       {"5-1000-0"}, spare_aside},
      {"the same recording sealed again",
       [&](UnsentJunk& f, const std::string& said) {
         spit(f.main_dir() / "5-1000-0.tlva", said);
         spit(data_aside(f), *talvio::seal(f.unsent_key, wav("said")));
       },
       {"5-1000-0"}, data_aside},
      {"a copy of a recording listed under another number",
       [&](UnsentJunk& f, const std::string& said) {
         spit(f.main_dir() / "5-1000-1.tlva", said);
         spit(data_aside(f), said);
       },
       {"5-1000-1"}, data_aside},
      {"two copies aside and none named",
       [&](UnsentJunk& f, const std::string& said) {
         spit(data_aside(f), said);
         spit(spare_aside(f), said);
       },
       {"5-1000-0"}, spare_aside},
      {"a different recording aside",
       [&](UnsentJunk& f, const std::string& said) {
         spit(f.main_dir() / "5-1000-0.tlva", said);
         spit(data_aside(f), *talvio::seal(f.unsent_key, wav("other")));
       },
       {"5-1000-0", "5-1000-1"}, {}},
      {"an aside file that does not open",
       [&](UnsentJunk& f, const std::string& said) {
         spit(f.main_dir() / "5-1000-0.tlva", said);
         spit(data_aside(f), talvio::test::fake_sealed());
       },
       {"5-1000-0", "5-1000-1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnsentJunk f;
    f.make_spare();
    const std::string said = *talvio::seal(f.unsent_key, wav("said"));
    c.lay_out(f, said);
    const fs::path left = c.left ? c.left(f) : fs::path();
    const std::string aside_bytes = left.empty() ? "" : slurp(left);

    UnsentStore store = f.store();
    ::testing::internal::CaptureStderr();
    (void)store.gather();
    (void)store.gather();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids_of(*store.list()), c.listed);
    EXPECT_EQ(*store.read(c.listed.front()), wav("said"));
    std::size_t told = 0;
    for (std::size_t at = logged.find("is not listed again"); at != std::string::npos;
         at = logged.find("is not listed again", at + 1)) {
      ++told;
    }
    if (left.empty()) {
      EXPECT_EQ(told, 0u) << logged;
      continue;
    }
    if (c.goes_with_the_move) {
      EXPECT_FALSE(fs::exists(left));
      EXPECT_NE(logged.find("removed " + left.string() + ", a copy of the kept recording "), std::string::npos)
          << logged;
      continue;
    }
    // Still on disk as it was, and named once, with the copy it repeats.
    ASSERT_TRUE(fs::is_regular_file(left));
    EXPECT_EQ(slurp(left), aside_bytes);
    EXPECT_EQ(told, 1u) << logged;
    EXPECT_NE(logged.find(left.string() + ", set aside by an earlier version, is a copy of "), std::string::npos)
        << logged;
  }
}

TEST(FileIo, BoundedReadsAndMovingAside) {
  talvio::test::TempDir dir;
  const fs::path file = dir.path() / "f";
  spit(file, std::string(100, 'a'));
  EXPECT_EQ(talvio::read_whole_file(file, 100)->size(), 100u);
  EXPECT_EQ(talvio::read_whole_file(file, 99).error(), std::errc::file_too_large);
  fs::create_symlink(file, dir.path() / "link");
  EXPECT_EQ(talvio::read_whole_file(dir.path() / "link", 100, talvio::Links::Refuse).error(),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(talvio::read_file_head(dir.path() / "link", 4).error(), std::errc::too_many_symbolic_link_levels);
  auto head = talvio::read_file_head(file, 4);
  EXPECT_EQ(head->size, 100u);
  EXPECT_EQ(head->head, "aaaa");

  // Two files moved aside under one name in one second both stay.
  auto first = talvio::move_aside_unreadable(file);
  ASSERT_TRUE(first);
  spit(file, "second");
  auto second = talvio::move_aside_unreadable(file);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(slurp(*first), std::string(100, 'a'));
  EXPECT_EQ(slurp(*second), "second");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(first->filename().string().rfind("f.unreadable-", 0), 0u);
  EXPECT_EQ(talvio::move_aside_unreadable(file).error(), std::errc::no_such_file_or_directory);
}

// Files moved aside are bounded per kind: the newest few stay, newest by
// the files' own times (the seconds in a name say nothing once the clock
// was set back). Never removed: the file just moved aside, files of other
// kinds (kept recordings above all), a folder under such a name, a file the
// disk will not give back (set aside because the disk refused it), and a
// whole sealed file (perhaps sealed with a key that comes back).
TEST(FileIo, MovingAsideKeepsTheNewestFewOfEachKind) {
  struct Planted {
    std::string name;  // a folder when it ends in "/"
    long long modified = 0;  // seconds; 0: now
    bool refused = false;    // no read permission
    bool sealed = false;     // a whole sealed file
  };
  struct Case {
    const char* name;
    long long now_modified;  // of the file moved aside now (0: now)
    std::vector<Planted> before;
    std::vector<std::string> gone;
  };
  const std::vector<Case> cases = {
      {"newest by the files' times, not by their names",
       0,
       {{"draft.tlvd.unreadable-900", 100},
        {"draft.tlvd.unreadable-300", 400},
        {"draft.tlvd.unreadable-300-2", 300},
        {"draft.tlvd.unreadable-200", 200},
        {"draft.tlvd.unreadable-50/", 10},
        {"other.tlvd.unreadable-10", 1},
        {"draft.tlvd.unreadable-x", 1},
        {"1-1000-0.tlva.unreadable-1", 1},
        {"1-1000-0.tlva", 1}},
       {"draft.tlvd.unreadable-900", "draft.tlvd.unreadable-200"}},
      // The clock was set back: the file moved aside now has the smallest
      // seconds in its name and the oldest time of all; it stays all the same.
      {"the file just moved aside stays",
       50,
       {{"draft.tlvd.unreadable-99999999999", 100},
        {"draft.tlvd.unreadable-99999999998", 200},
        {"draft.tlvd.unreadable-99999999997", 300}},
       {"draft.tlvd.unreadable-99999999999"}},
      {"sealed drafts (another key's, perhaps) are kept apart from the bound",
       0,
       {{"draft.tlvd.unreadable-100", 100, false, true},
        {"draft.tlvd.unreadable-200", 200, false, true},
        {"draft.tlvd.unreadable-300", 300},
        {"draft.tlvd.unreadable-400", 400},
        {"draft.tlvd.unreadable-500", 500}},
       {"draft.tlvd.unreadable-300"}},
      {"a draft the disk refused is kept apart from the bound",
       0,
       {{"draft.tlvd.unreadable-100", 100, true},
        {"draft.tlvd.unreadable-200", 200},
        {"draft.tlvd.unreadable-300", 300},
        {"draft.tlvd.unreadable-400", 400}},
       {"draft.tlvd.unreadable-200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    talvio::test::TempDir dir;
    auto set_time = [](const fs::path& p, long long seconds) {
      if (seconds == 0) return;
      struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    for (const auto& planted : c.before) {
      const fs::path p = dir.path() / planted.name;
      if (planted.name.back() == '/') {
        fs::create_directories(p / "inside");
      } else {
        spit(p, planted.sealed ? "TLV1" + std::string(60, 's') : planted.name);
        if (planted.refused) fs::permissions(p, fs::perms::owner_write);
      }
      set_time(p, planted.modified);
    }
    spit(dir.path() / "draft.tlvd", "now");
    set_time(dir.path() / "draft.tlvd", c.now_modified);
    auto aside = talvio::move_aside_unreadable(dir.path() / "draft.tlvd");
    ASSERT_TRUE(aside);
    EXPECT_EQ(slurp(*aside), "now");
    for (const auto& planted : c.before) {
      const bool gone = std::find(c.gone.begin(), c.gone.end(), planted.name) != c.gone.end();
      EXPECT_EQ(fs::exists(dir.path() / planted.name), !gone) << planted.name;
    }
  }
  // Five starts that each set a damaged draft aside leave three.
  talvio::test::TempDir dir;
  for (int i = 0; i < 5; ++i) {
    spit(dir.path() / "draft.tlvd", "damaged " + std::to_string(i));
    ASSERT_TRUE(talvio::move_aside_unreadable(dir.path() / "draft.tlvd"));
  }
  std::vector<std::string> kept;
  for (const auto& name : names_in(dir.path())) kept.push_back(slurp(dir.path() / name));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"damaged 2", "damaged 3", "damaged 4"}));
}
