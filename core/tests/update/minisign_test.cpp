#include <gtest/gtest.h>

#include "testing/update_fixtures.hpp"
#include "text/base64.hpp"
#include "update/minisign.hpp"

namespace talvio::update {
namespace {

using test::read_file;
using test::write_file;

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    key = test::SigningKey::make(dir, "release");
    other = test::SigningKey::make(dir, "other");
    archive = dir / "talvio-1.0.2.tar.gz";
    write_file(archive, "the archive's bytes\n");
  }
  PublicKey public_key() { return *parse_public_key_file(key.public_text()); }

  testing::TempFolder dir;
  test::SigningKey key;
  test::SigningKey other;
  std::filesystem::path archive;
};

TEST_F(Minisign, TheBuildSettingIsTheBase64OfTheKeyFile) {
  const std::string setting = text::base64_encode(key.public_text());
  EXPECT_EQ(setting.size(), 152u);
  auto parsed = parse_public_key_setting(setting);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->key, public_key().key);
  EXPECT_FALSE(parse_public_key_setting("not base64!").ok());
  EXPECT_FALSE(parse_public_key_setting(text::base64_encode("untrusted comment: x\nAAAA\n")).ok());
}

TEST_F(Minisign, AcceptsPrehashedAndLegacySignatures) {
  for (bool legacy : {false, true}) {
    const auto sig = key.sign(archive, "timestamp:1\tversion:1.0.2", legacy);
    auto verified = verify_signature(public_key(), sig, read_file(archive));
    ASSERT_TRUE(verified.ok()) << verified.error();
    EXPECT_EQ(verified->trusted_comment, "timestamp:1\tversion:1.0.2");
  }
}

TEST_F(Minisign, RefusesWhatDoesNotMatch) {
  const auto good = key.sign(archive, "version:1.0.2");
  const std::string bytes = read_file(archive);

  std::string altered_comment = good;
  altered_comment.replace(altered_comment.find("version:1.0.2"), 13, "version:1.0.3");

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    const char* error;
  };
  const Case cases[] = {
      {"tampered file", good, bytes + "x", "does not match the downloaded file"},
      {"tampered legacy file", key.sign(archive, "version:1.0.2", true), "x" + bytes,
       "does not match the downloaded file"},
      {"another key", other.sign(archive, "version:1.0.2"), bytes, "signed with another key"},
      {"altered trusted comment", altered_comment, bytes, "trusted comment of the update signature has been altered"},
      {"not a signature", "hello", bytes, "not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto verified = verify_signature(public_key(), c.signature, c.data);
    ASSERT_FALSE(verified.ok()) << c.name;
    EXPECT_NE(verified.error().find(c.error), std::string::npos) << c.name << ": " << verified.error();
  }
}

TEST(SignedVersion, MustEqualTheAnnouncedVersion) {
  EXPECT_TRUE(check_signed_version("timestamp:5\tfile:x.tar.gz\tversion:1.0.2", "1.0.2").ok());
  EXPECT_EQ(signed_version("version:2.0.0 file:x"), "2.0.0");

  auto other = check_signed_version("timestamp:5\tversion:1.0.3", "1.0.2");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(),
            "The update was signed for version 1.0.3 but the update endpoint announced version 1.0.2. The endpoint "
            "response may have been tampered with to force installing a different release.");

  auto none = check_signed_version("timestamp:5\tfile:x.tar.gz", "1.0.2");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
            "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
}

}  // namespace
}  // namespace talvio::update
