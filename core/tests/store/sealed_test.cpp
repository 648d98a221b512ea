/*
 * Checks sealing and opening of texts with a DataKey, which fetches its key from a key store on
 * first use and then keeps it in memory. A sealed file is the 4-byte magic, a 12-byte nonce, the
 * encrypted text and a 16-byte tag. Opening checks the length and magic first, then asks for the
 * key, then verifies the tag, and the tests tell these stages apart by the error returned and by
 * the store's call counts. Only sealing may create a missing key, because a new key can never open
 * an old file.
 */
#include "store/sealed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "providers/memory_key_store.hpp"

using talvio::DataKey;
using talvio::KeyEntry;
using talvio::MemoryKeyStore;
using talvio::SealError;

namespace {

struct Fixture {
  // Declared before the key, since members are initialised in this order and the key's initialiser
  // uses the store.
  std::shared_ptr<MemoryKeyStore> store = std::make_shared<MemoryKeyStore>();
  DataKey key{store, KeyEntry::unsent_key()};
};

// An unexpected success is recorded as a failure here, and the stand-by value only avoids reading
// an error that is not there. A comparison with undecryptable would then match, but the test has
// already failed.
SealError seal_error_of(const talvio::Result<std::string, SealError>& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? SealError::undecryptable() : r.error();
}

}  // namespace

TEST(Sealed, RoundTripAndLayout) {
  Fixture f;
  for (std::string plain : {std::string(), std::string("x"), std::string("{\"entries\":[]}"),
                            std::string(100000, '\0')}) {
    auto sealed = talvio::seal(f.key, plain);
    ASSERT_TRUE(sealed);
    // The overhead is fixed: 4 + 12 + 16 = 32 bytes, so the empty text seals to exactly 32.
    EXPECT_EQ(sealed->size(), plain.size() + 32);
    EXPECT_EQ(sealed->substr(0, 4), "TLV1");
    auto opened = talvio::open_sealed(f.key, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }
}

TEST(Sealed, TwoSealsOfOneTextDiffer) {
  Fixture f;
  auto a = talvio::seal(f.key, "same text");
  auto b = talvio::seal(f.key, "same text");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Bytes 4 to 15 are the nonce, which has to be new for each seal even when key and text are the
  // same.
  EXPECT_NE(a->substr(4, 12), b->substr(4, 12));
  EXPECT_EQ(*talvio::open_sealed(f.key, *a), "same text");
  EXPECT_EQ(*talvio::open_sealed(f.key, *b), "same text");
}

TEST(Sealed, EverySingleByteFlipFails) {
  Fixture f;
  auto sealed = talvio::seal(f.key, "a short secret text");
  ASSERT_TRUE(sealed);
  // The 19-byte text seals to 51 bytes, so the flips reach the magic, the nonce, the encrypted
  // text and the tag in turn.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    for (unsigned char bit : {0x01, 0x80}) {
      std::string changed = *sealed;
      changed[i] = static_cast<char>(changed[i] ^ bit);
      EXPECT_EQ(seal_error_of(talvio::open_sealed(f.key, changed)), SealError::undecryptable()) << i;
    }
  }
  // Cut or lengthened files fail the tag as well.
  EXPECT_EQ(seal_error_of(talvio::open_sealed(f.key, sealed->substr(0, sealed->size() - 1))),
            SealError::undecryptable());
  EXPECT_EQ(seal_error_of(talvio::open_sealed(f.key, *sealed + "x")), SealError::undecryptable());
}

TEST(Sealed, OtherKindsKeyCannotOpen) {
  Fixture f;
  DataKey history(f.store, KeyEntry::history_key());
  auto sealed = talvio::seal(f.key, "draft");
  ASSERT_TRUE(sealed);
  // Creates the history key. Without it the open below would stop at missing_key and say nothing
  // about a wrong key.
  ASSERT_TRUE(talvio::seal(history, "history"));
  EXPECT_EQ(seal_error_of(talvio::open_sealed(history, *sealed)), SealError::undecryptable());
}

TEST(Sealed, ShortOrForeignFilesFailBeforeAnyKeyLookup) {
  // The first five are shorter than the 16-byte header, the longest of them by one byte (4 + 11 =
  // 15). The rest are long enough but have another magic, and the match is case-sensitive.
  const std::vector<std::string> files = {
      "", "T", "TLV", "TLV1", "TLV1" + std::string(11, 'n'), "XLV1" + std::string(40, 'x'),
      "tlv1" + std::string(40, 'x'), std::string(64, '\0')};
  for (auto failure : {MemoryKeyStore::Failure::None, MemoryKeyStore::Failure::Unavailable}) {
    Fixture f;
    // With the store unavailable, any lookup would surface as a key store error instead of
    // undecryptable.
    f.store->inject(failure);
    for (const auto& file : files) {
      EXPECT_EQ(seal_error_of(talvio::open_sealed(f.key, file)), SealError::undecryptable()) << file.size();
    }
    EXPECT_EQ(f.store->get_calls(), 0);
  }
}

TEST(Sealed, HeaderOnlyFileNeedsTheKeyFirst) {
  // 16 to 31 bytes with the right magic: the key is looked up, then the
  // missing tag fails.
  Fixture f;
  // 4 + 12 + 15 = 31 bytes, one short of the smallest sealed file.
  std::string file = "TLV1" + std::string(12, 'n') + std::string(15, 't');
  EXPECT_EQ(seal_error_of(talvio::open_sealed(f.key, file)), SealError::missing_key());
  EXPECT_FALSE(f.store->peek(KeyEntry::unsent_key()));
  ASSERT_TRUE(talvio::seal(f.key, "creates the key"));
  EXPECT_EQ(seal_error_of(talvio::open_sealed(f.key, file.substr(0, 16))), SealError::undecryptable());
  EXPECT_EQ(seal_error_of(talvio::open_sealed(f.key, file)), SealError::undecryptable());
}

TEST(Sealed, MissingKeyIsCreatedOnlyBySeal) {
  Fixture f;
  std::string some_file = "TLV1" + std::string(40, 'x');
  EXPECT_EQ(seal_error_of(talvio::open_sealed(f.key, some_file)), SealError::missing_key());
  EXPECT_FALSE(f.store->peek(KeyEntry::unsent_key()));
  auto sealed = talvio::seal(f.key, "text");
  ASSERT_TRUE(sealed);
  auto stored = f.store->peek(KeyEntry::unsent_key());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 32u);
  // The key is cached: removing the entry from outside changes nothing in
  // this process, and the store is asked no more.
  int gets = f.store->get_calls();
  f.store->erase(KeyEntry::unsent_key());
  EXPECT_EQ(*talvio::open_sealed(f.key, *sealed), "text");
  EXPECT_TRUE(talvio::seal(f.key, "more"));
  EXPECT_EQ(f.store->get_calls(), gets);
  // After a "restart" (a fresh DataKey) the file cannot be opened any more.
  DataKey restarted(f.store, KeyEntry::unsent_key());
  EXPECT_EQ(seal_error_of(talvio::open_sealed(restarted, *sealed)), SealError::missing_key());
  ASSERT_TRUE(talvio::seal(restarted, "new key"));
  // The seal above stored a different key, so the old file now fails at the tag instead of at the
  // lookup.
  EXPECT_EQ(seal_error_of(talvio::open_sealed(restarted, *sealed)), SealError::undecryptable());
}

TEST(Sealed, WrongKeyLengthIsNeverOverwritten) {
  // Length 0 is an entry that exists but is empty. It must not be taken for a missing key, which a
  // seal would replace.
  for (std::size_t len : {0u, 16u, 31u, 33u}) {
    Fixture f;
    std::string wrong(len, 'k');
    f.store->put(KeyEntry::unsent_key(), wrong);
    // The second round shows that the first failure left nothing behind that changes the answer.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(seal_error_of(talvio::seal(f.key, "x")), SealError::wrong_key_length()) << len;
      EXPECT_EQ(seal_error_of(talvio::open_sealed(f.key, "TLV1" + std::string(40, 'x'))),
                SealError::wrong_key_length());
    }
    EXPECT_EQ(f.store->peek(KeyEntry::unsent_key()), wrong);
    EXPECT_EQ(f.store->set_calls(), 0);
  }
}

TEST(Sealed, KeyStoreFailuresAreReportedAndNothingIsCached) {
  Fixture f;
  f.store->inject(MemoryKeyStore::Failure::Locked);
  EXPECT_EQ(seal_error_of(talvio::seal(f.key, "x")), SealError::key_store(MemoryKeyStore::locked_error()));
  EXPECT_EQ(seal_error_of(talvio::open_sealed(f.key, "TLV1" + std::string(40, 'x'))),
            SealError::key_store(MemoryKeyStore::locked_error()));
  EXPECT_EQ(seal_error_of(talvio::seal(f.key, "x")).message(),
            "no credential store is available on this system: the keyring is locked");

  // A refused store of a new key: nothing cached, the next seal tries again
  // with a fresh key.
  f.store->inject(MemoryKeyStore::Failure::RefuseWrites);
  EXPECT_EQ(seal_error_of(talvio::seal(f.key, "x")), SealError::key_store(MemoryKeyStore::refused_error()));
  // The refused write is counted too, which is why the successful retry below brings the count to
  // 2.
  EXPECT_EQ(f.store->set_calls(), 1);
  EXPECT_FALSE(f.store->peek(KeyEntry::unsent_key()));
  f.store->inject(MemoryKeyStore::Failure::None);
  ASSERT_TRUE(talvio::seal(f.key, "x"));
  EXPECT_EQ(f.store->set_calls(), 2);
}

TEST(Sealed, ConcurrentFirstUseCreatesOneKey) {
  Fixture f;
  // Several clones (as the draft and the kept recordings hold) on many threads.
  std::vector<DataKey> clones(8, f.key);
  std::vector<std::thread> threads;
  std::vector<std::string> sealed(clones.size());
  for (std::size_t i = 0; i < clones.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own slot, so the results need no lock, and a failed seal leaves an empty string that the
    // open below reports.
    threads.emplace_back([&, i] {
      auto r = talvio::seal(clones[i], "t" + std::to_string(i));
      if (r) sealed[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  // Had two threads each created a key, the later write would replace the earlier one and texts
  // sealed with the first would be lost.
  EXPECT_EQ(f.store->set_calls(), 1);
  EXPECT_EQ(f.store->get_calls(), 1);
  // A fresh DataKey reads the key from the store, so this proves that all the texts were sealed
  // with the stored key and not merely with a cached one.
  DataKey fresh(f.store, KeyEntry::unsent_key());
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto opened = talvio::open_sealed(fresh, sealed[i]);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(*opened, "t" + std::to_string(i));
  }
}
