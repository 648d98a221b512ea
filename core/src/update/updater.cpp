/*
 * Fetches an update manifest over https, turns it into an offer when it announces a newer version,
 * and downloads the offered archive, handing it out only after its signature has been checked.
 * check() yields the offer and download() consumes it: the offer's url, decoded signature and
 * version are what the later verification relies on. Both send their requests through fetch(),
 * which enforces https and a size limit but leaves judging the HTTP status to them. Failures
 * travel back as readable error texts.
 */
#include "update/updater.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "text/base64.hpp"
#include "update/download_file.hpp"
#include "update/version.hpp"

namespace talvio::update {
namespace {

// A missing field and one of another type both read as empty. Notes and date may therefore be
// absent, while an empty url or signature is refused by parse_manifest's own checks.
std::string string_field(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// How deeply arrays and objects nest, counted without parsing (a parser
// or a writer that recurses would run out of stack on a deep one); stops
// counting past `limit`.
int nesting_depth(std::string_view json, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : json) {
    // Brackets inside strings are text and must not count. In "a\"[" the backslash keeps the quote
    // from ending the string, so the bracket after it is skipped too.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // With limit 2, "[[[" returns 3 at the third bracket, which is enough for the caller's
      // comparison.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// TooLarge gets its wording in fetch() instead, where the limit is known.
std::string failure_text(const std::string& url, const HttpFailure& failure) {
  if (failure.kind == HttpFailure::Kind::Timeout) return "the update server did not answer in time (" + url + ")";
  return "could not fetch " + url + ": " + failure.text;
}

}  // namespace

bool secure_address(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  // Also guarantees that the character read after the scheme exists.
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  const char first = url[kScheme.size()];
  return first != '/' && first != ':';
}

// On a machine that uname calls x86_64 this gives "linux-x86_64".
std::string this_platform() {
  struct utsname name {};
  std::string machine = ::uname(&name) == 0 ? name.machine : "unknown";
  return "linux-" + machine;
}

// The size and depth limits must be tested before the parser runs, since they bound the work and
// the recursion it can be given.
Result<UpdateOffer, std::string> parse_manifest(std::string_view json, std::string_view platform) {
  if (json.size() > kManifestMaxBytes) {
    return err("the update manifest is larger than " + std::to_string(kManifestMaxBytes / 1024) + " KiB");
  }
  if (nesting_depth(json, kManifestMaxDepth) > kManifestMaxDepth) {
    return err("the update manifest is nested more than " + std::to_string(kManifestMaxDepth) + " levels deep");
  }
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return err(std::string("the update manifest is not a JSON object"));
  UpdateOffer offer;
  offer.raw_json = std::string(json);
  // The parser skips a byte-order mark; the text handed on as JSON must not carry one.
  if (std::string_view(offer.raw_json).starts_with("\xEF\xBB\xBF")) offer.raw_json.erase(0, 3);
  offer.version = string_field(doc, "version");
  if (!parse_version(offer.version)) {
    return err("the update manifest's version \"" + offer.version + "\" is not a semantic version");
  }
  offer.notes = string_field(doc, "notes");
  offer.date = string_field(doc, "pub_date");
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return err(std::string("the update manifest lists no platforms"));
  }
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return err("the update manifest has no release for " + std::string(platform));
  }
  offer.url = string_field(*entry, "url");
  if (!secure_address(offer.url)) return err(std::string("the update manifest's download address is not https"));
  // The manifest wraps the whole signature file in Base64; verify_signature expects the decoded
  // text.
  auto signature = text::base64_decode_to_string(string_field(*entry, "signature"));
  if (!signature.ok() || signature->empty()) {
    return err(std::string("the update manifest's signature is not Base64"));
  }
  offer.signature = std::move(signature).value();
  return offer;
}

Updater::Updater(UpdaterConfig config, HttpClientPtr client) : config_(std::move(config)), client_(std::move(client)) {}

// Without max_bytes the manifest's limit applies. A non-empty body_file asks the client to write
// the body there, and also marks the request as the archive's in the error text.
boost::asio::awaitable<Result<HttpResponse, std::string>> Updater::fetch(std::string url, Millis timeout,
                                                                        std::vector<HttpHeader> headers,
                                                                        std::optional<std::uint64_t> max_bytes,
                                                                        std::string body_file) {
  if (!secure_address(url)) co_return err("refused to fetch " + url + ": updates come only over https");
  HttpRequest request;
  request.url = url;
  request.headers = std::move(headers);
  request.timeout = timeout;
  request.ca_file = config_.ca_file;
  request.max_body_bytes = max_bytes.value_or(config_.manifest_max_bytes);
  // Noted before body_file is moved from; the limit below is likewise copied before the request is
  // handed over.
  const bool archive = !body_file.empty();
  request.body_file = std::move(body_file);
  const std::uint64_t limit = request.max_body_bytes;
  auto response = co_await client_->perform(std::move(request));
  if (!response.ok() && response.error().kind == HttpFailure::Kind::TooLarge) {
    co_return err(std::string(archive ? "the update archive" : "the update manifest") + " is larger than " +
                  size_text(limit));
  }
  if (!response.ok()) co_return err(failure_text(url, response.error()));
  co_return std::move(response).value();
}

boost::asio::awaitable<Result<std::optional<UpdateOffer>, std::string>> Updater::check(
    Millis timeout, std::vector<HttpHeader> headers, std::optional<std::string> installed) {
  auto current = parse_version(config_.current_version);
  if (!current) co_return err("the running version " + config_.current_version + " is not a semantic version");
  // Never below what the tree already holds: that would be a downgrade.
  if (installed) {
    // Running 1.2.0 with 1.4.0 installed, a manifest announcing 1.3.0 yields no offer. An
    // installed version that does not parse is ignored.
    if (auto newer = parse_version(*installed); newer && *newer > *current) current = std::move(newer);
  }
  auto response = co_await fetch(config_.endpoint, timeout, std::move(headers));
  if (!response.ok()) co_return err(std::move(response).error());
  // No content: the server says there is nothing to offer.
  if (response->status == 204) co_return std::optional<UpdateOffer>{};
  if (response->status != 200) {
    co_return err("the update server answered with status " + std::to_string(response->status));
  }
  auto offer = parse_manifest(response->body, config_.platform);
  if (!offer.ok()) co_return err(std::move(offer).error());
  // The dereference relies on parse_manifest having refused versions that do not parse. An equal
  // version is no offer either.
  if (!(*parse_version(offer->version) > *current)) co_return std::optional<UpdateOffer>{};
  // The running version is reported, even when the comparison used a newer installed one.
  offer->current_version = config_.current_version;
  co_return std::optional<UpdateOffer>(std::move(offer).value());
}

// The trusted comment is consulted only after verify_signature succeeds, because until then its
// text is unproven. The version check ties the archive to the announced number; otherwise a
// correctly signed older release could pass as a newer one.
Status<std::string> Updater::verify(const UpdateOffer& offer, std::string_view bytes) const {
  auto verified = verify_signature(config_.key, offer.signature, bytes);
  if (!verified.ok()) return err(std::move(verified).error());
  if (!config_.require_signed_version) return {};
  if (auto versioned = check_signed_version(verified->trusted_comment, offer.version); !versioned.ok()) {
    return err(std::move(versioned).error());
  }
  return {};
}

Status<std::string> Updater::verify_file(const UpdateOffer& offer, const ArchiveFile& file) const {
  auto mapped = file.map();
  if (!mapped.ok()) return err("the downloaded update cannot be checked: " + mapped.error());
  // The bytes are a view into the mapping, so `mapped` has to live until verify returns.
  return verify(offer, mapped->bytes());
}

boost::asio::awaitable<Result<ArchiveFile, std::string>> Updater::download(UpdateOffer offer, Millis timeout,
                                                                          std::vector<HttpHeader> headers,
                                                                          std::filesystem::path into) {
  // Each failure after this point goes through here, so no rejected or partial download stays at
  // `into`. An error from the removal is dropped in favour of the original reason. Capturing by
  // reference works across suspension because `into` is a by-value parameter kept in the coroutine
  // frame.
  auto fail = [&into](std::string why) -> Result<ArchiveFile, std::string> {
    std::error_code ignored;
    std::filesystem::remove(into, ignored);
    return err(std::move(why));
  };
  auto response = co_await fetch(offer.url, timeout, std::move(headers), config_.archive_max_bytes, into.string());
  if (!response.ok()) co_return fail(std::move(response).error());
  // The body of any other answer may be an error page rather than an archive, so it is discarded
  // before verification.
  if (response->status != 200) {
    co_return fail("the update download answered with status " + std::to_string(response->status));
  }
  // Opened once: from here on the name no longer matters.
  auto file = ArchiveFile::open(into);
  if (!file.ok()) co_return fail("the downloaded update cannot be checked: " + file.error());
  auto verified = verify_file(offer, *file);
  if (!verified.ok()) co_return fail(std::move(verified).error());
  // The caller receives the same open file that was verified, so unpacking does not depend on
  // reopening the path.
  co_return std::move(file).value();
}

}  // namespace talvio::update
