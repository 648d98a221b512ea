// Against the real Secret Service (gnome-keyring started by
// scripts/env/keyring.sh); skipped when TALVIO_TEST_KEYRING is not set.
#include "providers/credential_key_store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/sealed.hpp"

using talvio::CredentialKeyStore;
using talvio::KeyEntry;
using talvio::KeyError;
using talvio::KeyGroup;

namespace {

bool keyring_available() { return std::getenv("TALVIO_TEST_KEYRING") != nullptr; }

// A service name of its own per test, so runs never see each other's items.
std::string test_service(const char* name) {
  return "app.talvio.desktop.test." + std::string(name) + "." + std::to_string(::getpid());
}

const std::string kBinaryKey = [] {
  std::string k(32, '\0');
  for (int i = 0; i < 32; ++i) k[i] = static_cast<char>(i * 37 + 1);  // holds 0x00-like and high bytes
  k[5] = '\0';
  return k;
}();

}  // namespace

TEST(CredentialKeyStore, StoreReadReplaceDelete) {
  if (!keyring_available()) GTEST_SKIP() << "TALVIO_TEST_KEYRING is not set";
  CredentialKeyStore store(test_service("crud"));
  const KeyEntry api = KeyEntry::api_key(KeyGroup::Mistral);

  EXPECT_EQ(*store.get(api), std::nullopt);
  EXPECT_FALSE(*store.exists(api));
  ASSERT_TRUE(store.set(api, "sk-first"));
  EXPECT_TRUE(*store.exists(api));
  EXPECT_EQ(*store.get(api), std::optional<std::string>("sk-first"));
  ASSERT_TRUE(store.set(api, "sk-second"));
  EXPECT_EQ(*store.get(api), std::optional<std::string>("sk-second"));

  // Raw data-key bytes survive unchanged; entries do not mix.
  ASSERT_TRUE(store.set(KeyEntry::history_key(), kBinaryKey));
  EXPECT_EQ(*store.get(KeyEntry::history_key()), std::optional<std::string>(kBinaryKey));
  EXPECT_EQ(*store.get(KeyEntry::unsent_key()), std::nullopt);
  EXPECT_EQ(*store.get(KeyEntry::api_key(KeyGroup::OpenAi)), std::nullopt);

  // Another service name is another set of entries.
  CredentialKeyStore other(test_service("crud-other"));
  EXPECT_EQ(*other.get(api), std::nullopt);

  ASSERT_TRUE(store.remove(api));
  EXPECT_EQ(*store.get(api), std::nullopt);
  EXPECT_FALSE(*store.exists(api));
  EXPECT_TRUE(store.remove(api));  // a missing entry is success
  ASSERT_TRUE(store.remove(KeyEntry::history_key()));
}

TEST(CredentialKeyStore, DataKeyIsCreatedOnceAndKept) {
  if (!keyring_available()) GTEST_SKIP() << "TALVIO_TEST_KEYRING is not set";
  auto store = std::make_shared<CredentialKeyStore>(test_service("datakey"));
  talvio::DataKey key(store, KeyEntry::unsent_key());
  auto sealed = talvio::seal(key, "kept text");
  ASSERT_TRUE(sealed);
  auto stored = store->get(KeyEntry::unsent_key());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->size(), 32u);
  // A later process finds the same key in the credential store.
  talvio::DataKey later(store, KeyEntry::unsent_key());
  EXPECT_EQ(*talvio::open_sealed(later, *sealed), "kept text");
  ASSERT_TRUE(store->remove(KeyEntry::unsent_key()));
}

TEST(CredentialKeyStore, NoSecretServiceIsUnavailable) {
  if (!keyring_available()) GTEST_SKIP() << "TALVIO_TEST_KEYRING is not set";
  // A fresh process whose session bus address leads nowhere.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string command = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/talvio-bus TALVIO_KEYRING_CHILD=nobus '" +
                        self + "' --gtest_filter='KeyringChild.*' --gtest_brief=1 >/dev/null";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CredentialKeyStore, LockedKeyringIsAnErrorNotAbsence) {
  if (!keyring_available()) GTEST_SKIP() << "TALVIO_TEST_KEYRING is not set";
  std::string script = TALVIO_SOURCE_DIR "/core/tests/keystore/locked_keyring.sh";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string command = "bash '" + script + "' '" + self + "'";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The two steps run by locked_keyring.sh, each in a private session.
TEST(KeyringChild, Step) {
  const char* step = std::getenv("TALVIO_KEYRING_CHILD");
  if (!step) GTEST_SKIP() << "run by locked_keyring.sh only";
  auto store = std::make_shared<CredentialKeyStore>("app.talvio.desktop", std::chrono::seconds(10));
  if (std::string(step) == "nobus") {
    for (KeyEntry entry : {KeyEntry::history_key(), KeyEntry::api_key(KeyGroup::Google)}) {
      auto got = store->get(entry);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, KeyError::Kind::Unavailable);
      EXPECT_EQ(got.error().message().rfind("no credential store is available on this system: ", 0), 0u);
      auto set = store->set(entry, "x");
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().kind, KeyError::Kind::Unavailable);
      EXPECT_FALSE(store->exists(entry));
      EXPECT_FALSE(store->remove(entry));
    }
    return;
  }
  if (std::string(step) == "store") {
    ASSERT_TRUE(store->set(KeyEntry::history_key(), kBinaryKey));
    ASSERT_TRUE(store->set(KeyEntry::api_key(KeyGroup::OpenAi), "sk-test"));
    EXPECT_EQ(*store->get(KeyEntry::history_key()), std::optional<std::string>(kBinaryKey));
    return;
  }
  // The keyring is locked: a stored entry, an absent one, every operation
  // is an Unavailable error, never "nothing stored".
  for (KeyEntry entry : {KeyEntry::history_key(), KeyEntry::unsent_key(), KeyEntry::api_key(KeyGroup::OpenAi)}) {
    auto got = store->get(entry);
    ASSERT_FALSE(got) << talvio::key_entry_user_name(entry);
    EXPECT_EQ(got.error().kind, KeyError::Kind::Unavailable) << got.error().message();
    auto exists = store->exists(entry);
    EXPECT_FALSE(exists) << talvio::key_entry_user_name(entry);
    EXPECT_FALSE(store->remove(entry)) << talvio::key_entry_user_name(entry);
  }
  EXPECT_FALSE(store->set(KeyEntry::unsent_key(), kBinaryKey));
  // So a data key is never created over a locked keyring.
  talvio::DataKey key(store, KeyEntry::history_key());
  auto sealed = talvio::seal(key, "x");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().kind, talvio::SealError::Kind::KeyStore);
}
