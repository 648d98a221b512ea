// Against the real Secret Service (gnome-keyring started by
// scripts/env/keyring.sh); skipped when TALVIO_TEST_KEYRING is not set.
#include "providers/credential_key_store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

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

const KeyError kLocked = KeyError::unavailable("the keyring holding the credentials is locked");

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

// One store is shared by every thread of the program; its one connection
// serves them all.
TEST(CredentialKeyStore, ThreadsAtOnceEachReadTheirOwnEntry) {
  if (!keyring_available()) GTEST_SKIP() << "TALVIO_TEST_KEYRING is not set";
  CredentialKeyStore store(test_service("threads"));
  const KeyGroup groups[] = {KeyGroup::OpenAi, KeyGroup::Google, KeyGroup::Mistral, KeyGroup::ElevenLabs,
                             KeyGroup::Anthropic};
  for (KeyGroup g : groups) {
    ASSERT_TRUE(store.set(KeyEntry::api_key(g), "sk-" + talvio::key_entry_user_name(KeyEntry::api_key(g))));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const KeyEntry entry = KeyEntry::api_key(groups[(t + i) % 5]);
        auto got = store.get(entry);
        if (!got || *got != std::optional<std::string>("sk-" + talvio::key_entry_user_name(entry))) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (KeyGroup g : groups) ASSERT_TRUE(store.remove(KeyEntry::api_key(g)));
}

// Private sessions of their own (keyring_sessions.sh): a locked keyring,
// and a connection kept across a restart of the daemon and a lock.
TEST(CredentialKeyStore, LockedKeyringIsAnErrorNotAbsenceAlsoOnAKeptConnection) {
  if (!keyring_available()) GTEST_SKIP() << "TALVIO_TEST_KEYRING is not set";
  std::string script = TALVIO_SOURCE_DIR "/core/tests/keystore/keyring_sessions.sh";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string command = "bash '" + script + "' '" + self + "'";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The steps run by keyring_sessions.sh, each in a private session.
TEST(KeyringChild, Step) {
  const char* step = std::getenv("TALVIO_KEYRING_CHILD");
  if (!step) GTEST_SKIP() << "run by keyring_sessions.sh only";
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
  if (std::string(step) == "kept") {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto helper = [&](const char* what) {
      const char* script = std::getenv("TALVIO_KEYRING_SCRIPT");
      if (!script) return false;
      const std::string command = "bash '" + std::string(script) + "' '" + self + "' " + what;
      return std::system(command.c_str()) == 0;
    };
    const KeyEntry api = KeyEntry::api_key(KeyGroup::OpenAi);
    ASSERT_TRUE(store->set(api, "sk-kept"));
    EXPECT_EQ(*store->get(api), std::optional<std::string>("sk-kept"));

    // The daemon ends and another takes its place: the kept connection's
    // session is gone with it, yet no operation fails.
    ASSERT_TRUE(helper("restart"));
    auto after = store->get(api);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(*after, std::optional<std::string>("sk-kept"));
    EXPECT_EQ(*store->get(KeyEntry::history_key()), std::optional<std::string>(kBinaryKey));
    ASSERT_TRUE(store->set(api, "sk-after-restart"));
    EXPECT_EQ(*store->get(api), std::optional<std::string>("sk-after-restart"));
    EXPECT_TRUE(*store->exists(api));
    ASSERT_TRUE(helper("restart"));
    EXPECT_TRUE(store->remove(KeyEntry::api_key(KeyGroup::Mistral)));  // absent: success
    ASSERT_TRUE(helper("restart"));
    EXPECT_EQ(*store->exists(KeyEntry::unsent_key()), false);

    // Locked under the kept connection: seen at once. No entry reads as
    // absent; a present one may still be reported present (that needs no
    // secret), an absent one cannot be told from a hidden one.
    ASSERT_TRUE(helper("lock"));
    for (KeyEntry entry : {api, KeyEntry::history_key(), KeyEntry::unsent_key()}) {
      SCOPED_TRACE(talvio::key_entry_user_name(entry));
      auto got = store->get(entry);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, KeyError::Kind::Unavailable) << got.error().message();
      auto exists = store->exists(entry);
      if (exists) {
        EXPECT_TRUE(*exists);
      }
      EXPECT_FALSE(store->remove(entry));
    }
    EXPECT_FALSE(store->exists(KeyEntry::unsent_key()));
    // Storing asks nothing of the user: the same locked error at once.
    for (KeyEntry entry : {api, KeyEntry::unsent_key()}) {
      auto set = store->set(entry, kBinaryKey);
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error(), kLocked);
    }
    return;
  }
  if (std::string(step) == "bus") {
    // The session bus itself goes away (killed) and comes back at the same
    // address with a new keyring daemon: the kept connection is closed under
    // the store. Reading then must not end the process (the closed
    // connection's signal is delivered during the read); it is
    // "unavailable", and once the bus is back the next read works.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const char* script = std::getenv("TALVIO_KEYRING_SCRIPT");
    ASSERT_NE(script, nullptr);
    auto helper = [&](const char* what) {
      const std::string command = "bash '" + std::string(script) + "' '" + self + "' " + what;
      return std::system(command.c_str()) == 0;
    };
    const KeyEntry api = KeyEntry::api_key(KeyGroup::OpenAi);
    ASSERT_TRUE(store->set(api, "sk-across-buses"));
    ASSERT_TRUE(helper("bus-down"));
    auto gone = store->get(api);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, KeyError::Kind::Unavailable) << gone.error().message();
    ASSERT_TRUE(helper("bus-up"));
    auto back = store->get(api);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, std::optional<std::string>("sk-across-buses"));
    // Killed while the connection is kept and nothing is asked, then back
    // before the next read: that read already works.
    ASSERT_TRUE(helper("bus-down"));
    ASSERT_TRUE(helper("bus-up"));
    auto again = store->get(api);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, std::optional<std::string>("sk-across-buses"));
    ASSERT_TRUE(store->set(api, "sk-new-bus"));
    EXPECT_EQ(*store->get(api), std::optional<std::string>("sk-new-bus"));
    EXPECT_TRUE(*store->exists(api));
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
  // Storing shows no unlock prompt: the same locked error at once.
  for (KeyEntry entry : {KeyEntry::unsent_key(), KeyEntry::api_key(KeyGroup::OpenAi)}) {
    auto set = store->set(entry, kBinaryKey);
    ASSERT_FALSE(set) << talvio::key_entry_user_name(entry);
    EXPECT_EQ(set.error(), kLocked) << set.error().message();
  }
  // So a data key is never created over a locked keyring.
  talvio::DataKey key(store, KeyEntry::history_key());
  auto sealed = talvio::seal(key, "x");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().kind, talvio::SealError::Kind::KeyStore);
}
