#include "store/draft_store.hpp"

#include <gtest/gtest.h>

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

TEST(Draft, UnusableDraftsAreMovedAside) {
  struct Case {
    std::string name;
    std::function<void(DraftFixture&)> plant;
    std::string message_start;
  };
  auto sealed_plain = [](const std::string& plaintext) {
    return [plaintext](DraftFixture& f) {
      talvio::test::spit(f.file(), *talvio::seal(f.unsent_key, plaintext));
    };
  };
  const std::vector<Case> cases = {
      {"empty file", [](DraftFixture& f) { talvio::test::spit(f.file(), ""); }, "the data cannot be decrypted"},
      {"15 bytes", [](DraftFixture& f) { talvio::test::spit(f.file(), "TLV1" + std::string(11, 'x')); },
       "the data cannot be decrypted"},
      {"foreign magic", [](DraftFixture& f) { talvio::test::spit(f.file(), "XLV1" + std::string(60, 'x')); },
       "the data cannot be decrypted"},
      {"trailing text", sealed_plain("{\"dictation\":\"a\",\"speech\":\"b\"} x"), "the draft file is damaged: "},
      {"missing member", sealed_plain("{\"dictation\":\"a\"}"), "the draft file is damaged: missing field `speech`"},
      {"key lost",
       [](DraftFixture& f) {
         ASSERT_TRUE(f.store.save({"a", "b"}));
         f.keys->erase(talvio::KeyEntry::unsent_key());
         f.restart();
       },
       "the key for this data is missing from the credential store"},
  };
  for (const auto& c : cases) {
    DraftFixture f;
    c.plant(f);
    const std::string bytes = talvio::test::slurp(f.file());
    DraftStore store(f.file(), f.unsent_key);
    auto taken = store.read();
    ASSERT_FALSE(taken) << c.name;
    EXPECT_EQ(taken.error().message().rfind(c.message_start, 0), 0u) << c.name << ": " << taken.error().message();
    EXPECT_FALSE(fs::exists(f.file())) << c.name;
    EXPECT_EQ(*store.read(), std::nullopt) << c.name;
    // Out of the way under a name no store reads, but not lost.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(f.data())) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_EQ(aside[0].filename().string().rfind("draft.tlvd.unreadable-", 0), 0u) << c.name;
    EXPECT_EQ(talvio::test::slurp(aside[0]), bytes) << c.name;
  }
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
