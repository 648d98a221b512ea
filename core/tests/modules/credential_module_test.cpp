// The credential-store libraries (libsecret, GIO) are mapped only once a key
// is read, written or checked, not when the store is made.
#include <gtest/gtest.h>

#include <string>

#include "providers/credential_key_store.hpp"
#include "providers/credential_module.hpp"
#include "mapped.hpp"

namespace {

using talvio::test_support::mapped;

TEST(CredentialModule, LoadsTheCredentialLibrariesOnFirstUseOnly) {
  talvio::CredentialKeyStore store("app.talvio.desktop.test-lazy", std::chrono::seconds(2));
  EXPECT_FALSE(mapped("libsecret")) << "credential libraries mapped before any key was used";
  EXPECT_FALSE(mapped(talvio::kCredentialModuleFile));

  // Whether a Secret Service answers does not matter here: the operation
  // reaches the module either way.
  (void)store.exists(talvio::KeyEntry::history_key());

  EXPECT_TRUE(mapped(talvio::kCredentialModuleFile));
  EXPECT_TRUE(mapped("libsecret"));
  std::string why;
  EXPECT_NE(talvio::credential_module(&why), nullptr) << why;
}

}  // namespace
