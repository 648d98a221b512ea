// The signed self-update: asks the manifest at the configured HTTPS address
// for the newest release, downloads its archive and verifies the minisign
// signature before anything is kept. Never plain HTTP, never a certificate
// or host name that does not check out, never the same or an older version.
//
// The manifest (JSON):
//   {"version": "1.0.2", "notes": "...", "pub_date": "2026-12-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/talvio-1.0.2.tar.gz",
//                                   "signature": "<Base64 of the .minisig file>"}}}
#pragma once

#include <utility>  // before Asio

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "providers/http.hpp"
#include "update/download_file.hpp"
#include "update/minisign.hpp"
#include "util/result.hpp"

namespace talvio::update {

inline constexpr std::string_view kManifestPath = "/download/desktop/latest.json";
// A manifest is a few hundred bytes three levels deep; anything far beyond
// that is refused before it is parsed.
inline constexpr std::size_t kManifestMaxBytes = 64 * 1024;
inline constexpr int kManifestMaxDepth = 16;

struct UpdaterConfig {
  std::string endpoint;  // the manifest's https address
  PublicKey key;
  std::string current_version;
  std::string platform;  // the manifest's key for this system, "linux-x86_64"
  // Test builds only: the certificate authority of the local test server.
  std::string ca_file;
  // The signature's trusted comment must state the announced version.
  bool require_signed_version = true;
  // The largest answers taken (a longer manifest is not even read to its
  // end); tests make them small.
  std::uint64_t manifest_max_bytes = kManifestMaxBytes;
  std::uint64_t archive_max_bytes = kArchiveMaxBytes;
};

struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::string date;
  std::string notes;
  std::string raw_json;  // the manifest as it came, once it parsed within the bounds above
  std::string url;
  std::string signature;  // the signature file's text
};

// The manifest's offer for `platform`; the error names what is wrong.
// Size and nesting are checked before anything reads it.
Result<UpdateOffer, std::string> parse_manifest(std::string_view json, std::string_view platform);

// Whether an address may be fetched: https with a host.
bool secure_address(std::string_view url);

// The platform key of this build ("linux-x86_64", "linux-aarch64", ...).
std::string this_platform();

class Updater {
 public:
  Updater(UpdaterConfig config, HttpClientPtr client);

  const UpdaterConfig& config() const { return config_; }

  // None when the manifest offers nothing newer than the running version
  // and than `installed` (the version the install tree's "current" names,
  // which another program may have updated past the running one).
  boost::asio::awaitable<Result<std::optional<UpdateOffer>, std::string>> check(
      Millis timeout, std::vector<HttpHeader> headers, std::optional<std::string> installed = std::nullopt);

  // Streams the archive into `into` (created or emptied) and verifies it
  // there: it must match the offer's signature, the configured key and the
  // announced version. The file comes back held open, as it was verified,
  // to be unpacked through the same descriptor. On any failure the file is
  // removed.
  boost::asio::awaitable<Result<ArchiveFile, std::string>> download(UpdateOffer offer, Millis timeout,
                                                                   std::vector<HttpHeader> headers,
                                                                   std::filesystem::path into);

  // The verification download() applies, on its own.
  Status<std::string> verify(const UpdateOffer& offer, std::string_view bytes) const;
  // The same for the archive in a file (read through a mapping, so a large
  // archive is not copied into memory).
  Status<std::string> verify_file(const UpdateOffer& offer, const ArchiveFile& file) const;

 private:
  boost::asio::awaitable<Result<HttpResponse, std::string>> fetch(std::string url, Millis timeout,
                                                                 std::vector<HttpHeader> headers,
                                                                 // none: the manifest's limit
                                                                 std::optional<std::uint64_t> max_bytes = std::nullopt,
                                                                 std::string body_file = {});
  UpdaterConfig config_;
  HttpClientPtr client_;
};

}  // namespace talvio::update
