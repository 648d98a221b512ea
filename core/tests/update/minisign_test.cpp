/*
 * Checks how update signatures in the minisign format are read and verified, from the public key
 * to the version named in the trusted comment. The fixture makes two key pairs and one small
 * archive; its tests sign that archive, change one thing, and look for a fragment of the expected
 * error. Ed25519 points are tried first against the point check alone, then inside a key and
 * inside a signature. The version checks at the end work on plain comment strings and need no key.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "testing/update_fixtures.hpp"
#include "text/base64.hpp"
#include "update/ed25519_point.hpp"
#include "update/minisign.hpp"

namespace talvio::update {
namespace {

using test::read_file;
using test::write_file;

// gtest builds a new fixture for each test, so a test may use up or alter the keys and the archive
// without touching another.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    key = test::SigningKey::make(dir, "release");
    other = test::SigningKey::make(dir, "other");
    archive = dir / "talvio-1.0.2.tar.gz";
    write_file(archive, "the archive's bytes\n");
  }
  // Goes through the text form, so the tests that verify signatures also depend on the key file
  // parser. The result is dereferenced unchecked: the fixture's own key must parse.
  PublicKey public_key() { return *parse_public_key_file(key.public_text()); }

  // Declared first and so destroyed last, after the keys that were made in it.
  testing::TempFolder dir;
  test::SigningKey key;
  test::SigningKey other;
  std::filesystem::path archive;
};

TEST_F(Minisign, TheBuildSettingIsTheBase64OfTheKeyFile) {
  const std::string setting = text::base64_encode(key.public_text());
  // 152 characters are 38 groups of four, so the key file holds 112 to 114 bytes.
  EXPECT_EQ(setting.size(), 152u);
  auto parsed = parse_public_key_setting(setting);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->key, public_key().key);
  EXPECT_FALSE(parse_public_key_setting("not base64!").ok());
  // The outer Base64 is valid here, unlike in the line before, so the refusal has to come from the
  // key line: AAAA decodes to three bytes, where a key needs 42.
  EXPECT_FALSE(parse_public_key_setting(text::base64_encode("untrusted comment: x\nAAAA\n")).ok());
}

TEST_F(Minisign, AcceptsPrehashedAndLegacySignatures) {
  // The verifier is not told which kind it gets; it has to find that out from the signature
  // itself.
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
  // Both strings are 13 characters long and differ in one digit. The signature over the file still
  // matches, so only the second signature, which covers the trusted comment, can reveal the
  // change.
  altered_comment.replace(altered_comment.find("version:1.0.2"), 13, "version:1.0.3");

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    const char* error;
  };
  // Apart from the last, the signatures are well formed, so each case has to reach the check it is
  // named for. The added byte goes at the end in one tampered case and at the front in the other.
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

// Byte i comes from digits 2i and 2i + 1, so "5866..." starts with 0x58. The string needs 64
// digits: a shorter one makes substr or stoi throw, and digits past the 64th are ignored.
std::array<std::uint8_t, 32> from_hex(const std::string& hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}
// Copies by iterators, so zero bytes in a point do not end the string.
std::string bytes_of(const std::array<std::uint8_t, 32>& a) { return std::string(a.begin(), a.end()); }

// The eight points of small order (the identity, the point of order 2, two
// of order 4 and four of order 8, as encoded with either sign of x where x is
// not 0) and encodings of y at or above the prime.
TEST(WeakKeys, SmallOrderAndNonCanonicalPointsAreRefused) {
  // Thirty bytes of ff. With one byte before and one after they make a 32-byte little-endian y:
  // ed...7f is 2^255 - 19.
  const std::string ones(60, 'f');
  struct Case {
    std::string hex;
    PointCheck check;
  };
  // The top bit of the last byte is the sign of x, so 05 and 85, or 7a and fa, end two encodings
  // of the same y.
  const Case cases[] = {
      {"0100000000000000000000000000000000000000000000000000000000000000", PointCheck::SmallOrder},  // identity
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", PointCheck::SmallOrder},  // order 2
      {"0000000000000000000000000000000000000000000000000000000000000000", PointCheck::SmallOrder},  // order 4
      {"0000000000000000000000000000000000000000000000000000000000000080", PointCheck::SmallOrder},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", PointCheck::SmallOrder},  // order 8
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", PointCheck::SmallOrder},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", PointCheck::SmallOrder},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", PointCheck::SmallOrder},
      {"0100000000000000000000000000000000000000000000000000000000000080", PointCheck::NotCanonical},  // -0
      {"ed" + ones + "7f", PointCheck::NotCanonical},  // y = p (0)
      {"ee" + ones + "7f", PointCheck::NotCanonical},  // y = p + 1 (the identity again)
      {"0200000000000000000000000000000000000000000000000000000000000000", PointCheck::NotOnCurve},
      // The base point: of full order.
      {"5866666666666666666666666666666666666666666666666666666666666666", PointCheck::Good},
  };
  for (const auto& c : cases) EXPECT_EQ(check_ed25519_point(from_hex(c.hex)), c.check) << c.hex;
}

TEST_F(Minisign, RefusesWeakKeysAndSignaturesWithASmallOrderR) {
  // With the identity as the key, R the identity and S zero verify for any
  // message in OpenSSL: such a key must never be taken.
  const auto identity = from_hex("0100000000000000000000000000000000000000000000000000000000000000");
  // Two bytes of algorithm, eight of key id and 32 of point: the 42 bytes of a key line. The id is
  // arbitrary, since these keys are refused before a signature is compared with them.
  auto key_line = [&](const std::array<std::uint8_t, 32>& point) {
    return text::base64_encode("Ed" + std::string(8, 'k') + bytes_of(point));
  };
  struct Case {
    std::string hex;
    const char* error;
  };
  const std::string ones(60, 'f');
  for (const Case& c : {Case{"0100000000000000000000000000000000000000000000000000000000000000", "weak key"},
                        Case{"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", "weak key"},
                        Case{"ee" + ones + "7f", "not a canonical Ed25519 point"},
                        Case{"0200000000000000000000000000000000000000000000000000000000000000", "not an Ed25519 point"}}) {
    auto parsed = parse_public_key_file(key_line(from_hex(c.hex)));
    ASSERT_FALSE(parsed.ok()) << c.hex;
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
  }

  // A good key's signature with R replaced by a point of small order.
  const auto good = key.sign(archive, "version:1.0.2");
  // A signature is four lines: untrusted comment, signature, trusted comment, global signature.
  // getline drops the line ends, which are put back when the text is joined again.
  std::istringstream lines(good);
  std::string untrusted, sig_line, trusted, global_line;
  std::getline(lines, untrusted);
  std::getline(lines, sig_line);
  std::getline(lines, trusted);
  std::getline(lines, global_line);
  auto sig = *text::base64_decode_to_string(sig_line);
  // R lies at offset 10, after 2 bytes of algorithm and 8 of key id, and S at 42. Leaving the
  // first ten bytes alone keeps the key id matching, so the refusal is not for another key.
  sig.replace(10, 32, bytes_of(identity));
  sig.replace(42, 32, std::string(32, '\0'));
  const std::string forged = untrusted + "\n" + text::base64_encode(sig) + "\n" + trusted + "\n" + global_line + "\n";
  auto verified = verify_signature(public_key(), forged, read_file(archive));
  ASSERT_FALSE(verified.ok());
  EXPECT_NE(verified.error().find("weak signature"), std::string::npos) << verified.error();
}

TEST(SignedVersion, MustEqualTheAnnouncedVersion) {
  // The version may stand anywhere among the tab-separated fields.
  EXPECT_TRUE(check_signed_version("timestamp:5\tfile:x.tar.gz\tversion:1.0.2", "1.0.2").ok());
  // A space ends the field as well as a tab does.
  EXPECT_EQ(signed_version("version:2.0.0 file:x"), "2.0.0");

  auto other = check_signed_version("timestamp:5\tversion:1.0.3", "1.0.2");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(),
            "The update was signed for version 1.0.3 but the update endpoint announced version 1.0.2. The endpoint "
            "response may have been tampered with to force installing a different release.");

  // A comment without a version is an error of its own, not a pass.
  auto none = check_signed_version("timestamp:5\tfile:x.tar.gz", "1.0.2");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
            "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
}

}  // namespace
}  // namespace talvio::update
