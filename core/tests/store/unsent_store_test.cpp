/*
 * Runs the store of kept recordings against real files under a fixture's data folder, after
 * checking the two helpers that build and parse ids. An id is three numbers, createdAt, length in
 * milliseconds and n, and the file is named after it with .tlva added. Listing works from those
 * names, while reading needs the key, so a recording can be listed and removed when it can no
 * longer be read. The store tests each build their own StoreFixture and share nothing.
 */
#include "store/unsent_store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store_fixture.hpp"

namespace fs = std::filesystem;
using talvio::UnsentError;
using talvio::UnsentRecording;
using talvio::UnsentStore;
using talvio::test::StoreFixture;
using talvio::test::ids_of;
using talvio::test::wav;

namespace {

}  // namespace

// Several spellings may give one value, since a plus sign and leading zeros are accepted:
// 007-00-01 parses as 7, 0, 1. The largest 64-bit number passes and the next one is refused
// instead of wrapping to 0.
TEST(UnsentId, Grammar) {
  struct Case {
    const char* id;
    bool ok;
    talvio::UnsentId value;
  };
  const Case cases[] = {
      {"800-235-0", true, {800, 235, 0}},
      {"+7-0-0", true, {7, 0, 0}},
      {"007-00-01", true, {7, 0, 1}},
      {"18446744073709551615-0-0", true, {18446744073709551615ull, 0, 0}},
      {"18446744073709551616-0-0", false, {}},
      {"abc", false, {}},
      {"1-2", false, {}},
      {"1-2-3-", false, {}},
      {"1-2-3-4", false, {}},
      {"-1-2-3", false, {}},
      {"1--3", false, {}},
      {"+-1-2", false, {}},
      {"1-2-3 ", false, {}},
      {" 1-2-3", false, {}},
      {"1-2-../3", false, {}},
      {"1-2-3/x", false, {}},
      {"../settings", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto parsed = talvio::parse_unsent_id(c.id);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.id;
    // EXPECT_EQ lets the loop go on after a mismatch, so the optional must be tested again before
    // it is dereferenced.
    if (parsed && c.ok) {
      EXPECT_EQ(*parsed, c.value) << c.id;
    }
  }
}

// Seconds are rounded to the nearest millisecond with halves going up: 0.0005 s is 0.5 ms and
// gives 1, 0.0004 s gives 0. Negative values and NaN give 0.
TEST(UnsentId, MillisecondsRounding) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(talvio::unsent_milliseconds(0.2345), 235u);
  EXPECT_EQ(talvio::unsent_milliseconds(0.0005), 1u);
  EXPECT_EQ(talvio::unsent_milliseconds(0.0004), 0u);
  EXPECT_EQ(talvio::unsent_milliseconds(3.0), 3000u);
  EXPECT_EQ(talvio::unsent_milliseconds(-2.0), 0u);
  EXPECT_EQ(talvio::unsent_milliseconds(nan), 0u);
  // Converting a double beyond the integer's range is undefined in C++, so huge values must be
  // capped at the 64-bit maximum before the cast.
  EXPECT_EQ(talvio::unsent_milliseconds(1e300), 18446744073709551615ull);
  EXPECT_EQ(talvio::unsent_milliseconds(std::numeric_limits<double>::infinity()), 18446744073709551615ull);
}

TEST(UnsentStore, KeepReadListDelete) {
  StoreFixture f;
  UnsentStore store(f.data() / "unsent", f.unsent_key);
  auto kept = store.keep(wav("RIFF-wav-bytes"), 0.2345, 800);
  ASSERT_TRUE(kept);
  // The returned length is the rounded 0.235 and not the 0.2345 passed in, so it agrees with the
  // 235 in the id.
  EXPECT_EQ(*kept, (UnsentRecording{"800-235-0", 800, 0.235}));
  EXPECT_TRUE(fs::is_regular_file(f.data() / "unsent" / "800-235-0.tlva"));
  EXPECT_EQ(fs::file_size(f.data() / "unsent" / "800-235-0.tlva"), 44u + 32u);

  // The same second and length would give the same name, so n counts up to 1 and the first
  // recording is not overwritten.
  auto second = store.keep(wav("other"), 0.2345, 800);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, "800-235-1");
  auto zero = store.keep(wav("z"), -2, 900);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, (UnsentRecording{"900-0-0", 900, 0.0}));

  EXPECT_EQ(*store.read("800-235-0"), wav("RIFF-wav-bytes"));
  EXPECT_EQ(*store.read("800-235-1"), wav("other"));
  EXPECT_EQ(ids_of(*store.list()), (std::vector<std::string>{"800-235-0", "800-235-1", "900-0-0"}));

  ASSERT_TRUE(store.remove("800-235-0"));
  EXPECT_EQ(store.remove("800-235-0").error(), UnsentError::no_recording("800-235-0"));
  EXPECT_EQ(store.read("800-235-0").error().message(), "no kept recording has the id 800-235-0");
  // The freed name is taken again by the next keep of the same second and length.
  EXPECT_EQ(store.keep(wav("again"), 0.235, 800)->id, "800-235-0");
}

TEST(UnsentStore, ListFiltersAndOrders) {
  StoreFixture f;
  fs::path dir = f.data() / "unsent";
  UnsentStore store(dir, f.unsent_key);
  EXPECT_TRUE(store.list()->empty());
  EXPECT_FALSE(fs::exists(dir));  // listing creates nothing

  // Listing decrypts nothing: what looks like a sealed recording from
  // outside is listed.
  for (const char* name : {"5-100-1.tlva", "10-50-0.tlva", "5-100-0.tlva", "notes.tlva", "1-2.tlva", "1-2-3-4.tlva",
                           "1-2-3.TLVA", "7-0-0.tlva.tmp", ".tlva", "9-0-0", "3-0-0.x.tlva", "2-0-10.tlva"}) {
    talvio::test::spit(dir / name, talvio::test::fake_sealed());
  }
  // Four of the twelve names pass. The ending must be exactly .tlva in lower case, and all that
  // stands before it must parse as an id, which 3-0-0.x does not.
  auto list = store.list();
  ASSERT_TRUE(list);
  EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"2-0-10", "5-100-0", "5-100-1", "10-50-0"}));
  EXPECT_EQ((*list)[1], (UnsentRecording{"5-100-0", 5, 0.1}));
  // The key is (createdAt, n), compared as numbers: n 10 after n 9, the
  // length plays no part.
  talvio::test::spit(dir / "5-0-9.tlva", talvio::test::fake_sealed());
  talvio::test::spit(dir / "5-0-10.tlva", talvio::test::fake_sealed());
  // 5-0-9 has the shorter length but follows 5-100-1, because n 9 is compared with n 1.
  EXPECT_EQ(ids_of(*store.list()),
            (std::vector<std::string>{"2-0-10", "5-100-0", "5-100-1", "5-0-9", "5-0-10", "10-50-0"}));
}

TEST(UnsentStore, BadIdsTouchNoFile) {
  StoreFixture f;
  fs::path dir = f.data() / "unsent";
  UnsentStore store(dir, f.unsent_key);
  talvio::test::spit(f.data() / "settings.tlva", "keep me");
  // This is the file the malformed id 1-2 would lead to, so reading it would succeed if the path
  // were built without checking the grammar.
  talvio::test::spit(dir / "1-2.tlva", "keep me");
  // A well-formed id whose name belongs to a folder counts as no recording. The folder is empty,
  // and std::filesystem::remove would delete an empty folder.
  fs::create_directories(dir / "4-4-4.tlva");
  for (const char* id : {"abc", "1-2", "1-2-3-", "../settings", "1-2-3/../../settings", "4-4-4", "5-5-5"}) {
    EXPECT_EQ(store.read(id).error(), UnsentError::no_recording(id)) << id;
    EXPECT_EQ(store.remove(id).error(), UnsentError::no_recording(id)) << id;
  }
  EXPECT_EQ(talvio::test::slurp(f.data() / "settings.tlva"), "keep me");
  EXPECT_EQ(talvio::test::slurp(dir / "1-2.tlva"), "keep me");
  EXPECT_TRUE(fs::is_directory(dir / "4-4-4.tlva"));
}

TEST(UnsentStore, LostKeyStillListsAndDeletes) {
  StoreFixture f;
  fs::path dir = f.data() / "unsent";
  auto kept = UnsentStore(dir, f.unsent_key).keep(wav("wav"), 1.5, 100);
  ASSERT_TRUE(kept);
  f.keys->erase(talvio::KeyEntry::unsent_key());
  f.restart();
  UnsentStore store(dir, f.unsent_key);
  // Only read has to decrypt, so it alone reports the missing key.
  EXPECT_EQ(store.read(kept->id).error(), UnsentError::crypto(talvio::SealError::missing_key()));
  EXPECT_EQ(ids_of(*store.list()), std::vector<std::string>{kept->id});
  EXPECT_TRUE(store.remove(kept->id));
  EXPECT_TRUE(store.list()->empty());
}

TEST(UnsentStore, FailuresAreTyped) {
  StoreFixture f;
  // The key store refuses: nothing is written.
  f.keys->inject(talvio::MemoryKeyStore::Failure::Locked);
  UnsentStore store(f.data() / "unsent", f.unsent_key);
  // The key is needed before the folder is created, so a refusing key store leaves no trace on
  // disk.
  EXPECT_EQ(store.keep(wav("wav"), 1, 1).error(),
            UnsentError::crypto(talvio::SealError::key_store(talvio::MemoryKeyStore::locked_error())));
  EXPECT_FALSE(fs::exists(f.data() / "unsent"));
  f.keys->inject(talvio::MemoryKeyStore::Failure::None);

  // The folder's place is taken by a file: keep and list fail with the folder's path.
  talvio::test::spit(f.data() / "unsent", "a file");
  auto kept = store.keep(wav("wav"), 1, 1);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind, UnsentError::Kind::Io);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The
  // system's own wording after the colon varies and stays unchecked.
  EXPECT_EQ(kept.error().message().rfind("could not read or write kept recordings in " +
                                             (f.data() / "unsent").string() + ": ",
                                         0),
            0u);
  EXPECT_EQ(store.list().error().kind, UnsentError::Kind::Io);
}
