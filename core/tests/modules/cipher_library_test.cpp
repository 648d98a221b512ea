// OpenSSL is not linked: its libraries are mapped by the first seal or
// opening, not at the start, nor by a file told apart as damaged before any
// cipher runs. (First in this suite: the HTTP and decoding modules bring
// OpenSSL along.)
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "providers/memory_key_store.hpp"
#include "store/sealed.hpp"
#include "mapped.hpp"

namespace {

using talvio::test_support::mapped;

TEST(CipherLibrary, LoadsOnTheFirstSealOrOpeningOnly) {
  EXPECT_FALSE(mapped("libcrypto.so")) << "the cipher library is mapped at the start";
  EXPECT_FALSE(mapped("libssl.so"));
  auto keys = std::make_shared<talvio::MemoryKeyStore>();
  talvio::DataKey key(keys, talvio::KeyEntry::history_key());

  auto damaged = talvio::open_sealed(key, "not a sealed file");
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error(), talvio::SealError::undecryptable());
  EXPECT_FALSE(mapped("libcrypto.so"));

  auto sealed = talvio::seal(key, "what was said");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  EXPECT_TRUE(mapped("libcrypto.so"));
  EXPECT_TRUE(mapped("libssl.so"));
  auto opened = talvio::open_sealed(key, *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, "what was said");
}

}  // namespace
