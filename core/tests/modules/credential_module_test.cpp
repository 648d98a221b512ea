// The credential-store libraries (libsecret, GIO) are mapped only once a key
// is read, written or checked, not when the store is made.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "providers/credential_key_store.hpp"
#include "providers/credential_module.hpp"

namespace {

bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str().find(library) != std::string::npos;
}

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
