/*
 * Drives the sealed history store through its add, list, remove and clear calls and checks the
 * outcome, the error and the bytes left on disk. The fixture binds one store to one file path and
 * one data key; its plant helper seals chosen plaintext with that key, so a test can put contents
 * there without going through add. The rules pinned here are that ids grow from the largest one
 * present, that a refused call leaves the file alone, and that clear works even where reading is
 * refused. Tests that need a store without earlier state call restart and then build a second
 * store on the same file.
 */
#include "store/history_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "store/file_io.hpp"

#include "store_fixture.hpp"

namespace fs = std::filesystem;
using talvio::HistoryAddOutcome;
using talvio::HistoryEntry;
using talvio::HistoryError;
using talvio::HistoryStore;
using talvio::test::StoreFixture;
using Kind = HistoryAddOutcome::Kind;

namespace {

// No limit: list returns the whole history and add drops no old entries.
constexpr std::optional<std::size_t> kAll = std::nullopt;

// The base class is constructed first, so its history_key exists by the time the store member is
// initialised with it.
struct HistoryFixture : StoreFixture {
  // Must name the same path as the store member below, or planted files would never be read by it.
  fs::path file() const { return data() / "history.tlvh"; }
  HistoryStore store{data() / "history.tlvh", history_key};

  // Writes a sealed history file with the given plaintext.
  void plant(const std::string& plaintext) {
    // Sealed with the store's own key, so a later failure comes from the plaintext and not from
    // the unsealing.
    auto sealed = talvio::seal(history_key, plaintext);
    ASSERT_TRUE(sealed);
    talvio::test::spit(file(), *sealed);
  }
  // Ids in the order list gives them, newest first. A failed list is recorded as a test failure
  // and yields an empty vector, so the caller carries on.
  std::vector<std::uint64_t> ids(std::optional<std::size_t> limit = kAll) {
    std::vector<std::uint64_t> out;
    auto list = store.list(limit);
    EXPECT_TRUE(list);
    if (list) {
      for (auto& e : *list) out.push_back(e.id);
    }
    return out;
  }
};

}  // namespace

// Length is counted in characters after trimming, and five are needed: " \t abcd \r\n" trims to
// four and is refused, while five letters of two bytes each pass. Inner spaces count too, so "a
// bc" is exactly five.
TEST(HistoryAdd, TrimmingAndLength) {
  struct Case {
    std::string text;
    Kind kind;
    std::string stored;
  };
  const Case cases[] = {
      {" \t abcd \r\n", Kind::TooShort, ""},
      {"abcde", Kind::Added, "abcde"},
      {"\n  abcdf\t", Kind::Added, "abcdf"},
      {"\u00e4\u00f6\u00fc\u00df\u00e9", Kind::Added, "\u00e4\u00f6\u00fc\u00df\u00e9"},  // 2 bytes each
      {"\u00a0wxyz\u3000", Kind::TooShort, ""},
      {"\u200bwxyz", Kind::Added, "\u200bwxyz"},  // zero-width space is not white space
      {"\u2028 a  bc \u205f", Kind::Added, "a  bc"},  // inner white space stays and counts
      {"e\u0301e\u0301e", Kind::Added, "e\u0301e\u0301e"},  // combining marks count
      {"", Kind::TooShort, ""},
  };
  // One store takes all the cases in turn, so two added texts in a row must differ or the second
  // would come back as SameAsLast.
  HistoryFixture f;
  for (const auto& c : cases) {
    auto r = f.store.add(c.text, kAll, 7);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->kind, c.kind) << c.text;
    if (c.kind == Kind::Added) {
      ASSERT_TRUE(r->entry);
      EXPECT_EQ(r->entry->text, c.stored);
    }
  }
}

// Both the key store and the file are made unusable first, so the TooShort answer shows that the
// length is checked before either is touched.
TEST(HistoryAdd, TooShortTouchesNothing) {
  HistoryFixture f;
  f.keys->inject(talvio::MemoryKeyStore::Failure::Unavailable);
  talvio::test::spit(f.file(), "damaged");
  EXPECT_EQ(f.store.add("abcd", kAll, 1)->kind, Kind::TooShort);
  EXPECT_EQ(f.keys->get_calls(), 0);
  EXPECT_EQ(talvio::test::slurp(f.file()), "damaged");
}

TEST(HistoryAdd, IdsSameAsLastAndFileForm) {
  HistoryFixture f;
  // The data folder does not exist yet; the first add has to create it along with the file.
  EXPECT_FALSE(fs::exists(f.data()));
  auto first = f.store.add("first text", kAll, 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (HistoryAddOutcome{Kind::Added, HistoryEntry{1, "first text", 100}}));
  ASSERT_TRUE(fs::exists(f.file()));

  std::string before = talvio::test::slurp(f.file());
  // The text is trimmed before it is compared with the newest entry, so added white space does not
  // make it a new one.
  EXPECT_EQ(f.store.add("  first text \n", kAll, 101)->kind, Kind::SameAsLast);
  EXPECT_EQ(talvio::test::slurp(f.file()), before);

  ASSERT_EQ(f.store.add("second \"text\"", kAll, 102)->kind, Kind::Added);
  // An older entry's text is stored again.
  auto again = f.store.add("first text", kAll, 103);
  // Only the newest entry counts as a duplicate: this text equals entry 1, but entry 2 lies
  // between, so it gets id 3.
  EXPECT_EQ(again->entry->id, 3u);

  // The plaintext is the compact file form, newest first.
  auto plain = talvio::open_sealed(f.history_key, talvio::test::slurp(f.file()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain,
            "{\"entries\":[{\"id\":3,\"text\":\"first text\",\"createdAt\":103},"
            "{\"id\":2,\"text\":\"second \\\"text\\\"\",\"createdAt\":102},"
            "{\"id\":1,\"text\":\"first text\",\"createdAt\":100}]}");

  // Removing the largest id gives that id to the next entry; an unknown id
  // rewrites nothing.
  ASSERT_TRUE(f.store.remove(3));
  std::string after_remove = talvio::test::slurp(f.file());
  ASSERT_TRUE(f.store.remove(42));
  EXPECT_EQ(talvio::test::slurp(f.file()), after_remove);
  // A new id is the largest present plus one: with 3 removed, 2 is the largest, so 3 is given out
  // again.
  EXPECT_EQ(f.store.add("third text", kAll, 104)->entry->id, 3u);
  EXPECT_EQ(f.ids(), (std::vector<std::uint64_t>{3, 2, 1}));
}

// The limit given to list shortens only the answer: of 30 entries, 10 gives ids 30 down to 21. The
// limit given to add shortens the file: adding the 31st with 10 leaves 31 down to 22, and a later
// list without a limit cannot bring the rest back.
TEST(HistoryAdd, LimitsCutOnAddNotOnList) {
  HistoryFixture f;
  for (int i = 1; i <= 30; ++i) ASSERT_TRUE(f.store.add("entry number " + std::to_string(i), kAll, i));
  EXPECT_EQ(f.ids().size(), 30u);
  auto ten = f.ids(10);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.front(), 30u);
  EXPECT_EQ(ten.back(), 21u);
  EXPECT_EQ(f.ids().size(), 30u);  // listing never rewrites the file
  ASSERT_TRUE(f.store.add("entry number 31", 10, 31));
  auto all = f.ids();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.front(), 31u);
  EXPECT_EQ(all.back(), 22u);
  // At the limit: the new one in, the oldest out.
  ASSERT_TRUE(f.store.add("entry number 32", 10, 32));
  EXPECT_EQ(f.ids().size(), 10u);
  EXPECT_EQ(f.ids().back(), 23u);
}

// With no file there is nothing to unseal, so none of the three calls asks for the key or creates
// the folder, and remove and clear still succeed.
TEST(HistoryStore, MissingFileIsEmpty) {
  HistoryFixture f;
  EXPECT_TRUE(f.store.list(kAll)->empty());
  EXPECT_TRUE(f.store.remove(1));
  EXPECT_TRUE(f.store.clear());
  EXPECT_FALSE(fs::exists(f.data()));
  EXPECT_EQ(f.keys->get_calls(), 0);
}

TEST(HistoryStore, FileReading) {
  struct Case {
    const char* plaintext;
    const char* damaged;  // nullptr: reads
  };
  // Unknown fields, field order and white space are accepted; missing, repeated or wrongly typed
  // fields are not. The createdAt of 18446744073709551616 is 2^64, one more than an unsigned
  // 64-bit number can hold.
  const Case cases[] = {
      {"{\"entries\":[]}", nullptr},
      {" { \"x\": [1, {}], \"entries\" : [ {\"createdAt\":1, \"more\":null, \"text\":\"abcde\", \"id\":1} ] } \n",
       nullptr},
      {"{\"entries\":[{\"id\":1,\"text\":\"abcde\"}]}", "missing field `createdAt`"},
      {"{}", "missing field `entries`"},
      {"{\"entries\":[],\"entries\":[]}", "duplicate field `entries`"},
      {"{\"entries\":[{\"id\":1,\"id\":2,\"text\":\"a\",\"createdAt\":1}]}", "duplicate field `id`"},
      {"{\"entries\":[{\"id\":-1,\"text\":\"a\",\"createdAt\":1}]}", "invalid value"},
      {"{\"entries\":[{\"id\":1.5,\"text\":\"a\",\"createdAt\":1}]}", "invalid type"},
      {"{\"entries\":[{\"id\":1,\"text\":\"a\",\"createdAt\":18446744073709551616}]}", ""},
      {"{\"entries\":[{\"id\":1,\"text\":5,\"createdAt\":1}]}", "invalid type"},
      {"{\"entries\":[]}x", "trailing characters"},
      {"[]", "invalid type"},
  };
  for (const auto& c : cases) {
    HistoryFixture f;
    f.plant(c.plaintext);
    auto list = f.store.list(kAll);
    if (!c.damaged) {
      EXPECT_TRUE(list) << c.plaintext;
      continue;
    }
    ASSERT_FALSE(list) << c.plaintext;
    EXPECT_EQ(list.error().kind, HistoryError::Kind::Damaged) << c.plaintext;
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // of the message.
    EXPECT_EQ(list.error().message().rfind("the history file is damaged: ", 0), 0u);
    EXPECT_NE(list.error().message().find(c.damaged), std::string::npos) << list.error().message();
  }
}

// While a file exists whose key is gone, add must fail too: a newly made key could not open the
// entries already there. Clearing removes the file, after which add makes a new key and ids start
// again at 1.
TEST(HistoryStore, LostKeyLocksAllButClear) {
  HistoryFixture f;
  ASSERT_TRUE(f.store.add("a kept text", kAll, 1));
  f.keys->erase(talvio::KeyEntry::history_key());
  f.restart();
  HistoryStore store(f.file(), f.history_key);
  const HistoryError locked = HistoryError::crypto(talvio::SealError::missing_key());
  EXPECT_EQ(store.list(kAll).error(), locked);
  EXPECT_EQ(store.add("another text", kAll, 2).error(), locked);
  EXPECT_EQ(store.remove(1).error(), locked);
  EXPECT_TRUE(fs::exists(f.file()));
  ASSERT_TRUE(store.clear());
  EXPECT_FALSE(fs::exists(f.file()));
  auto fresh = store.add("another text", kAll, 3);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->entry->id, 1u);
  EXPECT_TRUE(f.keys->peek(talvio::KeyEntry::history_key()));
}

TEST(HistoryStore, KeyStoreAndDiskFailures) {
  HistoryFixture f;
  ASSERT_TRUE(f.store.add("a kept text", kAll, 1));
  std::string before = talvio::test::slurp(f.file());
  f.restart();
  HistoryStore store(f.file(), f.history_key);
  f.keys->inject(talvio::MemoryKeyStore::Failure::Locked);
  EXPECT_EQ(store.list(kAll).error(),
            HistoryError::crypto(talvio::SealError::key_store(talvio::MemoryKeyStore::locked_error())));
  f.keys->inject(talvio::MemoryKeyStore::Failure::None);
  EXPECT_EQ(talvio::test::slurp(f.file()), before);
  // The same store object reads once the key store answers again, so a locked key store is not
  // remembered as a lasting failure.
  EXPECT_EQ(store.list(kAll)->size(), 1u);

  // A folder in the file's place: reading fails with the file's path.
  HistoryFixture g;
  fs::create_directories(g.file());
  auto r = g.store.list(kAll);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HistoryError::Kind::Io);
  EXPECT_EQ(r.error().path, g.file().string());
}

// The history's read takes no more than a history can hold and never
// goes through a link: what is refused is reported and left as it is, no
// change is written over it, and clearing still removes it (a link, not
// what it points to).
TEST(HistoryStore, ReadsAreBoundedAndNeverFollowALink) {
  struct Case {
    const char* name;
    // Returns void because the ASSERT macros need it; a failed one leaves only this function, not
    // the test that called it.
    std::function<void(HistoryFixture&)> plant;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a sparse file of 2 GiB",
       [](HistoryFixture& f) {
         talvio::test::spit(f.file(), "TLV1");
         // The file grows to 2147483648 bytes without that much being written. The cast comes
         // before the shift because 2 << 30 does not fit a 32-bit int.
         fs::resize_file(f.file(), std::uintmax_t(2) << 30);
       },
       "it is larger than a history can be (" +
           std::to_string(talvio::HISTORY_MAX_JSON_BYTES + talvio::kSealedOverhead) + " bytes)"},
      {"a link to a readable history",
       [](HistoryFixture& f) {
         // The target is a valid history under the same key, so following the link would succeed
         // and only the link itself can be the reason for refusal. Its add also creates the folder
         // that the link is then placed in.
         HistoryStore elsewhere(f.data() / "elsewhere.tlvh", f.history_key);
         ASSERT_TRUE(elsewhere.add("a linked entry", kAll, 1));
         fs::create_symlink("elsewhere.tlvh", f.file());
       },
       "it is a symbolic link"},
      {"a FIFO",
       [](HistoryFixture& f) {
         // mkfifo does not create parent folders. Opening a FIFO for reading normally blocks until
         // a writer comes, so a store that simply opened it would hang here.
         fs::create_directories(f.data());
         ASSERT_EQ(::mkfifo(f.file().c_str(), 0600), 0);
       },
       "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryFixture f;
    c.plant(f);
    const auto before = talvio::file_id(f.file());
    const HistoryError refused = HistoryError::io(f.file().string(), c.why);
    EXPECT_EQ(f.store.list(kAll).error(), refused);
    EXPECT_EQ(f.store.add("a new entry", kAll, 2).error(), refused);
    EXPECT_EQ(f.store.remove(1).error(), refused);
    EXPECT_EQ(talvio::file_id(f.file()), before);
    ASSERT_TRUE(f.store.clear());
    // symlink_status looks at the link itself; a plain exists would follow it and report on its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.file())));
    EXPECT_TRUE(f.store.add("a new entry", kAll, 3));
    // Id 1 shows a new history was begun: an add that continued the linked one, which already
    // holds id 1, would give 2.
    EXPECT_EQ(f.ids(), std::vector<std::uint64_t>{1});
  }
}

TEST(HistoryJson, OutcomeForms) {
  // Letters outside ASCII are written as they are, while the newline is escaped. Outcomes without
  // an entry leave the entry field out instead of writing null.
  EXPECT_EQ(talvio::history_add_outcome_json({Kind::Added, HistoryEntry{4, "t\u00e4xt\n", 9}}),
            "{\"kind\":\"added\",\"entry\":{\"id\":4,\"text\":\"t\u00e4xt\\n\",\"createdAt\":9}}");
  EXPECT_EQ(talvio::history_add_outcome_json({Kind::TooShort, std::nullopt}), "{\"kind\":\"tooShort\"}");
  EXPECT_EQ(talvio::history_add_outcome_json({Kind::SameAsLast, std::nullopt}), "{\"kind\":\"sameAsLast\"}");
  EXPECT_EQ(talvio::history_add_outcome_json({Kind::Off, std::nullopt}), "{\"kind\":\"off\"}");
  EXPECT_EQ(talvio::history_entries_json({}), "[]");
}

// The largest possible id is taken: nothing is added rather than an id that
// two entries would share.
TEST(HistoryAdd, TheLastPossibleIdRefusesToAdd) {
  HistoryFixture f;
  // The id is 2^64 - 1, the largest an unsigned 64-bit number holds; adding one would wrap round
  // to 0.
  f.plant("{\"entries\":[{\"id\":18446744073709551615,\"text\":\"abcde\",\"createdAt\":1}]}");
  auto added = f.store.add("another text", kAll, 2);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, HistoryError::Kind::Damaged);
  // Only adding is refused: the file still lists, with its one entry unchanged.
  EXPECT_EQ(f.ids(), (std::vector<std::uint64_t>{18446744073709551615ull}));
}
