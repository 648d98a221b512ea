#include "store/draft_store.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "store/unsent_store.hpp"
#include "store_fixture.hpp"

namespace fs = std::filesystem;
using talvio::Draft;
using talvio::DraftError;
using talvio::DraftStore;
using talvio::SealError;
using talvio::test::StoreFixture;

namespace {

struct DraftFixture : StoreFixture {
  fs::path file() const { return data() / "draft.tlvd"; }
  DraftStore store{data() / "draft.tlvd", unsent_key};
};

}  // namespace

TEST(Draft, SaveAndReadLeavesTheFile) {
  DraftFixture f;
  ASSERT_TRUE(f.store.save({" a ", ""}));
  auto plain = talvio::open_sealed(f.unsent_key, talvio::test::slurp(f.file()));
  EXPECT_EQ(*plain, "{\"dictation\":\" a \",\"speech\":\"\"}");
  auto read = f.store.read();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Draft{" a ", ""}));
  EXPECT_TRUE(fs::exists(f.file()));
  EXPECT_EQ(*f.store.read(), (Draft{" a ", ""}));
}

TEST(Draft, BlankTextsDeleteTheDraft) {
  DraftFixture f;
  ASSERT_TRUE(f.store.save({"  ", "\n"}));  // nothing there: nothing happens
  EXPECT_FALSE(fs::exists(f.data()));
  EXPECT_EQ(f.keys->set_calls(), 0);
  ASSERT_TRUE(f.store.save({"text", "more"}));
  ASSERT_TRUE(f.store.save({"\u3000", "\t"}));
  EXPECT_FALSE(fs::exists(f.file()));
  EXPECT_EQ(*f.store.read(), std::nullopt);
}

TEST(Draft, SharesTheKeyOfKeptRecordings) {
  DraftFixture f;
  ASSERT_TRUE(f.store.save({"d", "s"}));
  auto key = f.keys->peek(talvio::KeyEntry::unsent_key());
  ASSERT_TRUE(key);
  talvio::UnsentStore unsent(f.data() / "unsent", f.unsent_key);
  auto kept = unsent.keep("wav", 1, 1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(f.keys->set_calls(), 1);
  EXPECT_EQ(f.keys->peek(talvio::KeyEntry::unsent_key()), key);
  EXPECT_FALSE(f.keys->peek(talvio::KeyEntry::history_key()));
}

namespace {

long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Whatever keeps a draft from being read, but a missing file or the
// credential store, moves it aside before the read answers: reported once,
// then no draft, and the file under its aside name is the very one that was
// there (a link or a FIFO is moved, not what it points to or holds).
TEST(Draft, UnusableDraftsAreMovedAside) {
  struct Case {
    std::string name;
    std::function<void(DraftFixture&)> plant;
    std::string message_start;  // "@" stands for "could not read or write the draft at <file>: "
  };
  auto sealed_plain = [](const std::string& plaintext) {
    return [plaintext](DraftFixture& f) {
      talvio::test::spit(f.file(), *talvio::seal(f.unsent_key, plaintext));
    };
  };
  std::vector<Case> cases = {
      {"empty file", [](DraftFixture& f) { talvio::test::spit(f.file(), ""); }, "the data cannot be decrypted"},
      {"15 bytes", [](DraftFixture& f) { talvio::test::spit(f.file(), "TLV1" + std::string(11, 'x')); },
       "the data cannot be decrypted"},
      {"foreign magic", [](DraftFixture& f) { talvio::test::spit(f.file(), "XLV1" + std::string(60, 'x')); },
       "the data cannot be decrypted"},
      {"trailing text", sealed_plain("{\"dictation\":\"a\",\"speech\":\"b\"} x"), "the draft file is damaged: "},
      {"missing member", sealed_plain("{\"dictation\":\"a\"}"), "the draft file is damaged: missing field `speech`"},
      {"a sparse file of 2 GiB",
       [](DraftFixture& f) {
         talvio::test::spit(f.file(), "TLV1");
         fs::resize_file(f.file(), std::uintmax_t(2) << 30);
       },
       "@it is larger than a draft can be (" + std::to_string(talvio::DRAFT_MAX_FILE_BYTES) + " bytes)"},
      {"one byte more than a draft can be",
       [](DraftFixture& f) { talvio::test::spit(f.file(), std::string(talvio::DRAFT_MAX_FILE_BYTES + 1, 'x')); },
       "@it is larger than a draft can be"},
      {"a link to a readable draft",
       [](DraftFixture& f) {
         DraftStore elsewhere(f.data() / "elsewhere.tlvd", f.unsent_key);
         ASSERT_TRUE(elsewhere.save({"linked", ""}));
         fs::create_symlink("elsewhere.tlvd", f.file());
       },
       "@it is a symbolic link"},
      {"a FIFO",
       [](DraftFixture& f) {
         fs::create_directories(f.data());
         ASSERT_EQ(::mkfifo(f.file().c_str(), 0600), 0);
       },
       "@it is not a regular file"},
  };
  // Root reads whatever the mode says; the disk refusing is then shown
  // by a read that fails (see the test of a draft that cannot be moved).
  if (::geteuid() != 0) {
    cases.push_back({"mode 0200",
                     [](DraftFixture& f) {
                       ASSERT_TRUE(f.store.save({"write only", ""}));
                       fs::permissions(f.file(), fs::perms::owner_write);
                     },
                     "@Permission denied"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DraftFixture f;
    c.plant(f);
    const auto before = talvio::file_id(f.file());
    ASSERT_TRUE(before);
    const auto others = entries_of(f.data()).size() - 1;
    const long peak_before = peak_rss_kib();
    DraftStore store(f.file(), f.unsent_key);
    auto taken = store.read();
    ASSERT_FALSE(taken);
    std::string want = c.message_start;
    if (want.rfind("@", 0) == 0) {
      want = "could not read or write the draft at " + f.file().string() + ": " + want.substr(1);
    }
    EXPECT_EQ(taken.error().message().rfind(want, 0), 0u) << taken.error().message();
    // Judged without reading what no draft can be.
    EXPECT_LT(peak_rss_kib() - peak_before, 64 * 1024);
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.file())));
    EXPECT_EQ(*store.read(), std::nullopt);
    // Out of the way under a name no store reads, but not lost.
    std::vector<fs::path> aside;
    for (const auto& e : entries_of(f.data())) {
      if (e.filename().string().rfind("draft.tlvd.unreadable-", 0) == 0) aside.push_back(e);
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(entries_of(f.data()).size(), others + 1);
    EXPECT_EQ(talvio::file_id(aside[0]), before);
    // The page's next texts land in the draft's place.
    ASSERT_TRUE(store.save({"next", ""}));
    EXPECT_EQ(*store.read(), (Draft{"next", ""}));
  }
}

// A key missing from the credential store, or broken there, is the
// store's fault and not the file's: the draft is kept at every start and
// reported as the key's problem. Only a save, which must make a new key,
// moves it aside rather than write over it.
TEST(Draft, AKeyProblemKeepsTheDraft) {
  struct Case {
    const char* name;
    std::function<void(DraftFixture&)> break_key;
    SealError error;
    bool save_works;
  };
  const Case cases[] = {
      {"the key is missing", [](DraftFixture& f) { f.keys->erase(talvio::KeyEntry::unsent_key()); },
       SealError::missing_key(), true},
      {"the key has the wrong length",
       [](DraftFixture& f) { f.keys->put(talvio::KeyEntry::unsent_key(), std::string(16, 'k')); },
       SealError::wrong_key_length(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DraftFixture f;
    ASSERT_TRUE(f.store.save({"a", "b"}));
    const std::string bytes = talvio::test::slurp(f.file());
    c.break_key(f);
    for (int start = 0; start < 3; ++start) {
      f.restart();
      DraftStore store(f.file(), f.unsent_key);
      auto taken = store.read();
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error(), DraftError::crypto(c.error));
      EXPECT_EQ(entries_of(f.data()), std::vector<fs::path>{f.file()});
    }
    f.restart();
    DraftStore store(f.file(), f.unsent_key);
    ASSERT_FALSE(store.read());
    auto saved = store.save({"new", ""});
    EXPECT_EQ(saved.ok(), c.save_works);
    auto entries = entries_of(f.data());
    if (!c.save_works) {
      EXPECT_EQ(entries, std::vector<fs::path>{f.file()});
      EXPECT_EQ(talvio::test::slurp(f.file()), bytes);
      continue;
    }
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], f.file());
    EXPECT_EQ(entries[1].filename().string().rfind("draft.tlvd.unreadable-", 0), 0u);
    EXPECT_EQ(talvio::test::slurp(entries[1]), bytes);
    EXPECT_EQ(*store.read(), (Draft{"new", ""}));
  }
}

// A save goes over a draft only when this store has read it (or written
// it): one it never read is moved aside first, so texts nobody has seen
// are never written over.
TEST(Draft, ASaveNeverWritesOverADraftItHasNotRead) {
  struct Case {
    const char* name;
    std::function<void(DraftFixture&, DraftStore&)> before_save;
    bool moved_aside;
  };
  const Case cases[] = {
      {"read first", [](DraftFixture&, DraftStore& store) { ASSERT_TRUE(store.read()); }, false},
      {"never read", [](DraftFixture&, DraftStore&) {}, true},
      {"the read met a credential store that works again",
       [](DraftFixture& f, DraftStore& store) {
         f.keys->inject(talvio::MemoryKeyStore::Failure::Unavailable);
         ASSERT_FALSE(store.read());
         f.keys->inject(talvio::MemoryKeyStore::Failure::None);
       },
       true},
      {"changed after the read",
       [](DraftFixture& f, DraftStore& store) {
         ASSERT_TRUE(store.read());
         // Rewritten in place by someone else: same file, other content.
         talvio::test::spit(f.file(), *talvio::seal(f.unsent_key, talvio::draft_json({"changed", ""})));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DraftFixture f;
    ASSERT_TRUE(f.store.save({"earlier", "run"}));
    f.restart();
    DraftStore store(f.file(), f.unsent_key);
    c.before_save(f, store);
    const std::string bytes = talvio::test::slurp(f.file());
    ASSERT_TRUE(store.save({"typed", ""}));
    EXPECT_EQ(*store.read(), (Draft{"typed", ""}));
    auto entries = entries_of(f.data());
    ASSERT_EQ(entries.size(), c.moved_aside ? 2u : 1u);
    if (c.moved_aside) {
      EXPECT_EQ(talvio::test::slurp(entries[1]), bytes);
    }
    // Its own draft it writes over.
    ASSERT_TRUE(store.save({"typed more", ""}));
    EXPECT_EQ(entries_of(f.data()).size(), entries.size());
  }
}

// Texts larger than a draft can hold are refused whole: nothing is written
// that no read would take back, and the draft before stays.
TEST(Draft, TextsLargerThanADraftAreRefused) {
  DraftFixture f;
  ASSERT_TRUE(f.store.save({"before", ""}));
  const std::string bytes = talvio::test::slurp(f.file());
  // Control characters are written six bytes long each.
  const std::string huge(talvio::DRAFT_MAX_JSON_BYTES / 6 + 1, '\x01');
  auto saved = f.store.save({huge, ""});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, DraftError::Kind::TooLarge);
  EXPECT_EQ(saved.error().message(), "the texts are larger than a draft can hold: " +
                                         std::to_string(huge.size() * 6 + 28) + " bytes, at most " +
                                         std::to_string(talvio::DRAFT_MAX_JSON_BYTES));
  EXPECT_EQ(talvio::test::slurp(f.file()), bytes);
  EXPECT_EQ(*f.store.read(), (Draft{"before", ""}));
}

TEST(Draft, CredentialStoreFailureKeepsTheDraft) {
  DraftFixture f;
  ASSERT_TRUE(f.store.save({"keep", "me"}));
  f.restart();
  DraftStore store(f.file(), f.unsent_key);
  f.keys->inject(talvio::MemoryKeyStore::Failure::Unavailable);
  auto taken = store.read();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), DraftError::crypto(SealError::key_store(talvio::MemoryKeyStore::unavailable_error())));
  EXPECT_TRUE(fs::exists(f.file()));
  f.keys->inject(talvio::MemoryKeyStore::Failure::None);
  EXPECT_EQ(*store.read(), (Draft{"keep", "me"}));
}

TEST(Draft, FailedSaveKeepsTheOldDraft) {
  DraftFixture f;
  f.keys->inject(talvio::MemoryKeyStore::Failure::RefuseWrites);
  auto refused = f.store.save({"new", ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DraftError::Kind::Crypto);
  f.keys->inject(talvio::MemoryKeyStore::Failure::None);
  ASSERT_TRUE(f.store.save({"old", ""}));
  std::string before = talvio::test::slurp(f.file());
  // A folder in a draft file's place makes the rename fail.
  DraftStore blocked(f.data() / "blocked" / "draft.tlvd", f.unsent_key);
  fs::create_directories(f.data() / "blocked" / "draft.tlvd" / "x");
  auto io = blocked.save({"new", ""});
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind, DraftError::Kind::Io);
  EXPECT_EQ(io.error().path, (f.data() / "blocked" / "draft.tlvd").string());
  EXPECT_EQ(talvio::test::slurp(f.file()), before);
}

TEST(DraftJson, ReadingRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* problem;
  };
  const Case cases[] = {
      {"{\"dictation\":\"a\",\"speech\":\"b\"}", true, ""},
      {"[\"a\",\"b\"]", true, ""},
      {"{\"speech\":\"b\",\"extra\":1,\"dictation\":\"a\"}", true, ""},
      {"{\"dictation\":\"a\",\"speech\":\"b\"}  \n", true, ""},
      {"[\"a\"]", false, "expected struct Draft with 2 elements"},
      {"[\"a\",\"b\",\"c\"]", false, ""},
      {"5", false, "expected struct Draft"},
      {"{\"dictation\":\"a\"}", false, "missing field `speech`"},
      {"{\"dictation\":\"a\",\"speech\":1}", false, "invalid type"},
      {"{\"dictation\":\"a\",\"dictation\":\"a\",\"speech\":\"b\"}", false, "duplicate field `dictation`"},
  };
  for (const auto& c : cases) {
    auto d = talvio::read_draft_text(c.text);
    EXPECT_EQ(d.ok(), c.ok) << c.text;
    if (c.ok && d) {
      EXPECT_EQ(*d, (Draft{"a", "b"})) << c.text;
    }
    if (!c.ok && !d) {
      EXPECT_NE(d.error().find(c.problem), std::string::npos) << d.error();
    }
  }
}
