// The data keys read by a reader process (providers/data_key_reader.hpp),
// with shell scripts standing in for the reader.
#include "providers/data_key_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "providers/credential_key_store.hpp"

using talvio::KeyEntry;
using talvio::KeyError;

namespace {

std::vector<std::string> script(const std::string& body) { return {"/bin/sh", "-c", body}; }

TEST(DataKeyReader, GivesTheStoresAnswerAsTheReaderGotIt) {
  struct Case {
    const char* says;
    talvio::KeyAnswer want;
  };
  const Case cases[] = {
      {"key 00ff61", std::optional<std::string>(std::string("\0\xff" "a", 3))},
      {"none", std::optional<std::string>()},
      {"unavailable the keyring holding the credentials is locked",
       talvio::err(KeyError::unavailable("the keyring holding the credentials is locked"))},
      {"refused the prompt was dismissed", talvio::err(KeyError::refused("the prompt was dismissed"))},
      {"not-text", talvio::err(KeyError::not_text())},
  };
  for (const auto& c : cases) {
    auto got = talvio::read_data_key_in_child(script(std::string("echo '") + c.says + "'"), KeyEntry::history_key(),
                                              std::chrono::seconds(2));
    ASSERT_TRUE(got.ok()) << c.says << ": " << got.error();
    EXPECT_EQ(got->ok(), c.want.ok()) << c.says;
    if (c.want.ok() && got->ok()) {
      EXPECT_EQ(got->value(), c.want.value()) << c.says;
    } else if (!c.want.ok() && !got->ok()) {
      EXPECT_EQ(got->error(), c.want.error()) << c.says;
    }
  }
}

TEST(DataKeyReader, TellsTheEntryAndLimit) {
  auto got = talvio::read_data_key_in_child(script("[ \"$0 $1\" = 'unsent-key 1500' ] && echo none"),
                                            KeyEntry::unsent_key(), std::chrono::milliseconds(1500));
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(got->ok());
  EXPECT_EQ(got->value(), std::nullopt);
}

TEST(DataKeyReader, AReaderWithoutAnAnswerIsSaidSo) {
  struct Case {
    std::vector<std::string> reader;
    const char* why;
  };
  const Case cases[] = {
      {script("exit 3"), "it ended without an answer (exit code 3)"},
      {script("echo 'key 6'; exit 0"), "its answer is not a key"},
      {script("echo 'key zz'"), "its answer is not a key"},
      {script("echo 'maybe'"), "its answer is not understood"},
      {script("printf 'key 00'; kill -9 $$"), "it ended without an answer (signal 9)"},
      {{"/nonexistent/talvio"}, "it could not be started: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = talvio::read_data_key_in_child(c.reader, KeyEntry::history_key(), std::chrono::seconds(2));
    ASSERT_FALSE(got.ok()) << c.why;
    EXPECT_EQ(got.error(), c.why);
  }
}

// A reader stuck on a frozen keyring past the store's own limit is ended.
TEST(DataKeyReader, AReaderThatDoesNotAnswerInTimeIsEnded) {
  auto got = talvio::read_data_key_in_child(script("exec sleep 600"), KeyEntry::history_key(), std::chrono::milliseconds(1));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "it did not answer in time");
}

// Only data keys go to the reader, and only while the module is not loaded
// here; a reader without an answer leaves the read to this process, which
// then answers as a store without a reader does.
TEST(DataKeyReader, TheCredentialStoreAsksItForDataKeysOnly) {
  const std::string service = "app.talvio.desktop.test.reader." + std::to_string(::getpid());
  talvio::CredentialKeyStore through(service, std::chrono::seconds(2));
  through.read_data_keys_through(script("echo 'key 616263'"));
  auto data = through.get(KeyEntry::history_key());
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(*data, std::optional<std::string>("abc"));

  talvio::CredentialKeyStore plain(service, std::chrono::seconds(2));
  talvio::CredentialKeyStore failing(service, std::chrono::seconds(2));
  failing.read_data_keys_through(script("exit 3"));
  const auto mistral = KeyEntry::api_key(talvio::KeyGroup::Mistral);
  for (auto entry : {KeyEntry::unsent_key(), mistral}) {
    auto want = plain.get(entry);
    auto got = failing.get(entry);
    ASSERT_EQ(got.ok(), want.ok());
    if (want.ok()) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error(), want.error());
    }
  }
  // An API key never goes to the reader.
  auto api = through.get(mistral);
  EXPECT_FALSE(api.ok() && *api == std::optional<std::string>("abc"));
  // Nor does a data key once the module is loaded here.
  auto after = through.get(KeyEntry::unsent_key());
  EXPECT_FALSE(after.ok() && *after == std::optional<std::string>("abc"));
}

}  // namespace
