// Verification of minisign signatures (Ed25519), the form in which every
// update is signed. A signature file has four lines: an untrusted comment,
// the signature (algorithm, key id, 64 bytes), a trusted comment and the
// global signature over the signature and the trusted comment. Algorithm
// "Ed" signs the file itself; "ED" signs its BLAKE2b-512 digest (prehashed).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace talvio::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key as the build carries it: the Base64 text of a two-line minisign
// public-key file (comment line, key line).
Result<PublicKey, std::string> parse_public_key_setting(std::string_view base64_of_file);
// A public-key file's text, or its key line alone.
Result<PublicKey, std::string> parse_public_key_file(std::string_view text);

// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

struct Verified {
  std::string trusted_comment;
};

// Checks `data` against a signature file's text: the key id must be the
// key's, the signature must hold over the data (or its digest), and the
// global signature over the trusted comment. The error says which failed.
Result<Verified, std::string> verify_signature(const PublicKey& key, std::string_view signature_file,
                                               std::string_view data);

// The version a trusted comment states with a "version:X" field (fields
// are separated by tabs or blanks); none when it states none.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// The release must have been signed for the version the manifest announces.
Status<std::string> check_signed_version(std::string_view trusted_comment, std::string_view announced);

}  // namespace talvio::update
