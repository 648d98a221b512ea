/*
 * Reads minisign keys and signatures and checks an update's bytes against them. A key setting is
 * decoded to the key file's text and from there to the PublicKey that verify_signature takes. That
 * function settles form, key id and R points first, then verifies two signatures: one over the
 * data, one over the first signature joined with the trusted comment. It hands out the comment
 * only when both hold, so the version checks at the end mean something only for a comment that
 * came from there.
 */
#include "update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "text/base64.hpp"
#include "update/ed25519_point.hpp"

namespace talvio::update {
namespace {

// The trailing space belongs to each prefix: what follows the trusted one is exactly the text the
// global signature covers.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The views point into `text`, which must outlive them. A final newline adds no empty line, but a
// blank line counts: "a\nb\n" gives two lines, "a\n\n" gives "a" and "". One '\r' is dropped per
// line, so CRLF files parse alike.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A signature whose R is of small order or not canonical is refused before
// it is verified: verification alone accepts the former.
bool usable_r(const std::uint8_t* sig) {
  std::array<std::uint8_t, 32> r{};
  std::copy(sig, sig + 32, r.begin());
  return check_ed25519_point(r) == PointCheck::Good;
}

// `sig` must point to 64 readable bytes. No digest is named because Ed25519 does its own hashing
// and takes the message in one call. OpenSSL can also return negative values, so only 1 counts as
// verified, and a failure to set up reads as a bad signature.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Gives the 64 raw bytes, not hex, since they are themselves the message that a prehashed
// signature signs.
std::optional<std::string> blake2b512(std::string_view data) {
  std::string digest(64, '\0');
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                 EVP_blake2b512(), nullptr) != 1 ||
      size != 64) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

// Printed from the last byte to the first, as a little-endian number: the bytes 01 02 03 04 05 06
// 07 08 become "0807060504030201".
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::string out;
  char buf[3];
  for (std::size_t i = id.size(); i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%02X", id[i]);
    out += buf;
  }
  return out;
}

Result<PublicKey, std::string> parse_public_key_file(std::string_view text) {
  auto lines = lines_of(text);
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
  } else {
    return err(std::string("the update key is not a minisign public key"));
  }
  auto bytes = text::base64_decode(key_line);
  // 42 bytes are the two letters "Ed", the 8-byte key id and the 32-byte key, which the copies
  // below take apart at offsets 2 and 10.
  if (!bytes.ok() || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return err(std::string("the update key is not a minisign Ed25519 public key"));
  }
  PublicKey key;
  std::copy(bytes->begin() + 2, bytes->begin() + 10, key.key_id.begin());
  std::copy(bytes->begin() + 10, bytes->end(), key.key.begin());
  // Verification accepts such keys; with a key of small order anyone can
  // make a signature that holds.
  switch (check_ed25519_point(key.key)) {
    case PointCheck::Good: return key;
    case PointCheck::SmallOrder: return err(std::string("the update key is a weak key (a point of small order)"));
    case PointCheck::NotCanonical: return err(std::string("the update key is not a canonical Ed25519 point"));
    case PointCheck::NotOnCurve: break;
  }
  return err(std::string("the update key is not an Ed25519 point"));
}

// Two layers of Base64: the setting wraps the whole key file, whose key line is Base64 again.
Result<PublicKey, std::string> parse_public_key_setting(std::string_view base64_of_file) {
  auto file = text::base64_decode_to_string(base64_of_file);
  if (!file.ok()) return err(std::string("the update key is not Base64: ") + file.error().message);
  return parse_public_key_file(*file);
}

Result<Verified, std::string> verify_signature(const PublicKey& key, std::string_view signature_file,
                                               std::string_view data) {
  auto lines = lines_of(signature_file);
  // Exactly four lines, so even an extra blank line at the end is refused. The text after the
  // untrusted prefix is covered by neither signature and is not used.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return err(std::string("the update signature is not a minisign signature"));
  }
  auto sig = text::base64_decode(lines[1]);
  // 74 bytes are two letters, the 8-byte key id and the 64-byte signature. "Ed" signs the data
  // itself, "ED" its BLAKE2b-512 digest.
  if (!sig.ok() || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    return err(std::string("the update signature is not a minisign Ed25519 signature"));
  }
  auto global = text::base64_decode(lines[3]);
  if (!global.ok() || global->size() != 64) {
    return err(std::string("the update signature has no valid global signature"));
  }
  std::array<std::uint8_t, 8> id{};
  std::copy(sig->begin() + 2, sig->begin() + 10, id.begin());
  // The id is only a label that no signature covers. Comparing it first gives a clearer error for
  // a changed key; the verification below is what proves the signer.
  if (id != key.key_id) {
    return err("the update is signed with another key (key id " + key_id_text(id) + ", expected " +
               key_id_text(key.key_id) + ")");
  }
  // Points into the buffer of `sig`, which has to stay unchanged until the last use below.
  const std::uint8_t* signature = sig->data() + 10;
  if (!usable_r(signature) || !usable_r(global->data())) {
    return err(std::string("the update signature is a weak signature (its R is of small order or no valid point)"));
  }
  const bool prehashed = (*sig)[1] == 'D';
  bool good = false;
  if (prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return err(std::string("could not compute the digest of the update"));
    good = ed25519_verify(key.key, signature, *digest);
  } else {
    good = ed25519_verify(key.key, signature, data);
  }
  if (!good) return err(std::string("the update signature does not match the downloaded file"));

  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The 64 signature bytes without their 10-byte header, then the comment without its prefix.
  // Signing them together ties the comment to this one signature, so a comment from another
  // release does not verify here.
  std::string signed_part(reinterpret_cast<const char*>(signature), 64);
  signed_part.append(comment);
  if (!ed25519_verify(key.key, global->data(), signed_part)) {
    return err(std::string("the trusted comment of the update signature has been altered"));
  }
  return Verified{std::string(comment)};
}

// Fields are split at tabs and spaces, and the first "version:" field with a value wins:
// "timestamp:1\tversion:1.0.2" gives "1.0.2", while a bare "version:" is passed over.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::size_t start = 0;
  // `start` may equal the size, where substr gives an empty field; the step after it goes past the
  // size and ends the loop.
  while (start <= trusted_comment.size()) {
    auto end = trusted_comment.find_first_of("\t ", start);
    if (end == std::string_view::npos) end = trusted_comment.size();
    auto field = trusted_comment.substr(start, end - start);
    if (field.starts_with(kField) && field.size() > kField.size()) return std::string(field.substr(kField.size()));
    start = end + 1;
  }
  return std::nullopt;
}

Status<std::string> check_signed_version(std::string_view trusted_comment, std::string_view announced) {
  auto version = signed_version(trusted_comment);
  if (!version) {
    return err(std::string(
        "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
        "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."));
  }
  // Compared as text, not as parsed versions: "v1.0.2" and "1.0.2" do not match.
  if (*version != announced) {
    return err("The update was signed for version " + *version + " but the update endpoint announced version " +
               std::string(announced) +
               ". The endpoint response may have been tampered with to force installing a different release.");
  }
  return {};
}

}  // namespace talvio::update
