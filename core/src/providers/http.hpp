// Provider HTTP access: the seven base addresses, the one HTTP client of the
// process, the sending function every provider request goes through, and
// the mapping of every failure to a ProviderError.
//
// API keys travel in request headers only. Every text that a provider's
// answer puts in front of the user passes through provider_error_message or
// redact_key first, so a key quoted back by the provider never shows.
#pragma once

#include <utility>  // before Asio: some Boost versions use std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "providers/provider_error.hpp"
#include "util/result.hpp"

namespace talvio {

// The base address of each provider API, with its version path and without
// a trailing "/". Requests append their own path ("/models", ...).
struct ProviderUrls {
  std::string openai;         // .../v1
  std::string gemini;         // .../v1beta
  std::string mistral;        // .../v1
  std::string google_speech;  // .../v1
  std::string google_tts;     // .../v1
  std::string elevenlabs;     // .../v1
  std::string anthropic;      // .../v1
  bool operator==(const ProviderUrls&) const = default;
};

ProviderUrls default_provider_urls();

// Every base address is "{base}" + the provider's version path, for running
// the whole program against one local server (tests, demos).
ProviderUrls provider_urls_on(std::string_view base);

// `defaults`, with the fields named in the environment variable
// TALVIO_PROVIDER_URLS (a JSON object with any of the seven field names as
// keys and strings as values) replacing them. A testing aid: it lets the
// whole app run against local servers. A value that is not such an object
// writes one "talvio: " line to standard error and leaves the defaults; a
// value in force writes provider_urls_notice.
ProviderUrls provider_urls_from_env(ProviderUrls defaults);
// The same, reading the given JSON text instead of the environment; the
// error says what is wrong with the text. Every value is an https address,
// or a plain http one to this machine (127.0.0.0/8, [::1], localhost): the
// variable cannot quietly send keys in the clear to another host.
Result<ProviderUrls, std::string> provider_urls_from_json(ProviderUrls defaults,
                                                          std::string_view json_text);
// Whether `url` may stand for a provider: the error completes "the field
// {name} ...".
Status<std::string> check_provider_url(std::string_view url);
// The host (with its port) of an http or https address without a user part.
std::optional<std::string> provider_url_host(std::string_view url);
// The "talvio: " line naming each service whose address differs from the
// default, with its host; none when there is none. provider_urls_from_env
// writes it to standard error whenever the variable is in force.
std::optional<std::string> provider_urls_notice(const ProviderUrls& defaults, const ProviderUrls& urls);

// ---- time-outs --------------------------------------------------------------

using Millis = std::chrono::milliseconds;

inline constexpr Millis kConnectTimeout = std::chrono::seconds(15);
// A key check, and a model or voice list request, as a whole.
inline constexpr Millis PROVIDER_LIST_TIMEOUT = std::chrono::seconds(15);
inline constexpr Millis kUploadBaseTimeout = std::chrono::seconds(300);
// One chat request to a language model, from connecting to the last byte,
// in seconds.
inline constexpr int LLM_TIMEOUT_S = 300;

// The whole of a speech-to-text upload of `audio_bytes` bytes: 300 s plus one
// second per 125,000 bytes (one second per megabit), remainder dropped.
std::chrono::seconds upload_timeout(std::size_t audio_bytes);

// The time-outs the requests of one ProviderAccess use. The defaults are the
// product's; tests shorten them instead of waiting out the real values.
struct ProviderTimeouts {
  Millis list = PROVIDER_LIST_TIMEOUT;
  Millis upload_base = kUploadBaseTimeout;  // plus one second per 125,000 bytes
  Millis chat = std::chrono::seconds(LLM_TIMEOUT_S);

  Millis upload_for(std::size_t audio_bytes) const;
  bool operator==(const ProviderTimeouts&) const = default;
};

// ---- answer sizes -----------------------------------------------------------

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;

// The most bytes the body of one answer may have, by the kind of request.
// A larger answer is refused as soon as its Content-Length says so, or when
// the bytes received pass the limit, so a service that sends without end
// cannot fill the memory. Each value stands well above the largest real
// answer of its kind.
struct AnswerLimits {
  // A transcript with word timings and speaker labels, about 150 bytes per
  // word: 32 MiB is over 200,000 words, more than a day of speech.
  std::uint64_t transcription = 32 * kMiB;
  // At most 16,000 tokens of text asked for (about 64 KB), every character
  // escaped six bytes long and the service's own fields around it still
  // stay below 1 MiB.
  std::uint64_t chat = 4 * kMiB;
  // Model and voice lists and key checks: the longest real ones (some 1,500
  // voices with their languages, or voices with settings and sample links,
  // a few KB each) stay below 2 MiB.
  std::uint64_t list = 8 * kMiB;
  // The audio of one speech part (at most 1,500 characters): about 110 s of
  // speech, 440 s at the slowest speaking rate, which as 24 kHz 16-bit audio
  // in Base64 is about 28 MB (56 MB at 48 kHz).
  std::uint64_t speech = 64 * kMiB;
  bool operator==(const AnswerLimits&) const = default;
};

// A size as people read it: "64 KiB", "32 MiB", else "{n} bytes". Inline:
// the network module uses it too and links nothing of the core.
inline std::string size_text(std::uint64_t bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// The failure text of an answer larger than `limit`.
inline std::string too_large_text(std::uint64_t limit) {
  return "the answer is larger than the limit of " + size_text(limit);
}

// ---- requests and the client ------------------------------------------------

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// One part of a multipart/form-data body. A part with a file name is a file
// part (file name and content type are sent); others are plain text fields.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  // File bytes the caller holds until the request has ended, sent in place
  // of `data` without a copy (a recording is tens of megabytes).
  std::optional<std::string_view> borrowed;

  std::string_view bytes() const { return borrowed ? *borrowed : std::string_view(data); }

  static FormPart text(std::string name, std::string value) {
    return {std::move(name), std::move(value), std::nullopt, std::nullopt, std::nullopt};
  }
  static FormPart file(std::string name, std::string bytes, std::string file_name,
                       std::string content_type) {
    return {std::move(name), std::move(bytes), std::move(file_name), std::move(content_type), std::nullopt};
  }
  static FormPart borrowed_file(std::string name, std::string_view bytes, std::string file_name,
                                std::string content_type) {
    return {std::move(name), {}, std::move(file_name), std::move(content_type), bytes};
  }
};

struct Multipart {
  std::vector<FormPart> parts;
};

// A body given as bytes with its content type ("application/json", ...).
struct RawBody {
  std::string content_type;
  std::string bytes;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::variant<std::monostate, RawBody, Multipart> body;
  // The whole request, from sending to the last byte of the answer.
  Millis timeout = PROVIDER_LIST_TIMEOUT;
  // A certificate file that replaces the system's trust store for this
  // request; empty keeps the system's. Only test builds of the updater set it.
  std::string ca_file;
  // The most bytes the answer's body may have, whatever its status; a larger
  // one fails the request with HttpFailure::Kind::TooLarge.
  std::uint64_t max_body_bytes = kMiB;
  // When set, the body is written into this file (created or emptied, only
  // the owner may read it) instead of HttpResponse::body, so a large
  // download never sits in memory. The caller removes the file.
  std::string body_file;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // names as received
  std::string body;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// A failure of the HTTP client itself (no usable answer).
struct HttpFailure {
  // TooLarge: the answer's body is larger than the request allowed.
  enum class Kind { Timeout, Transport, TooLarge };
  Kind kind;
  std::string text;  // the client's description; never holds a header value
  // A status line had arrived before the failure (then `status` holds it).
  std::uint16_t status = 0;
};

// The one HTTP client of the process: one connection pool, one thread that
// drives every transfer; awaiting a request suspends the task and resumes it
// on its own executor. Fixed settings: user agent "Talvio-Desktop/1.0.1"
// and no other default header, connect time-out 15 s, no overall time-out,
// certificates checked against the system's trust store, proxy from the
// environment, no redirects followed, http and https only.
class HttpClient {
 public:
  struct Options {
    Millis connect_timeout = kConnectTimeout;
  };

  static Result<std::shared_ptr<HttpClient>, std::string> create(Options options);
  static Result<std::shared_ptr<HttpClient>, std::string> create() { return create(Options{}); }

  virtual ~HttpClient() = default;

  // Sends the request and gives the whole answer, whatever its status.
  virtual boost::asio::awaitable<Result<HttpResponse, HttpFailure>> perform(HttpRequest request) = 0;

  // Sets up now what the first request would otherwise set up (the HTTP
  // library and its thread); blocks while it does. Called where a request is
  // sure to follow, so that it does not wait for it.
  virtual void prepare() {}
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

// The base addresses and a shared handle on the one client. Copies share the
// client and its connections.
struct ProviderAccess {
  ProviderUrls urls;
  HttpClientPtr client;
  ProviderTimeouts timeouts;
  AnswerLimits limits;
};

// The waits before the first, second and third repetition of a request that
// failed with a passing failure.
inline constexpr std::array<Millis, 3> PROVIDER_WAITS = {
    std::chrono::seconds(5), std::chrono::seconds(20), std::chrono::seconds(40)};

// A ProviderAccess paired with the waits its user repeats requests after.
// The waits are a plain list so tests can make them short.
struct ProviderClient {
  ProviderAccess access;
  std::vector<Millis> waits{PROVIDER_WAITS.begin(), PROVIDER_WAITS.end()};
};

// Builds the one client and pairs it with the urls; a failure is
// ProviderError::Network with the client's description.
Result<ProviderAccess, ProviderError> build_http_client(ProviderUrls urls);
Result<ProviderAccess, ProviderError> build_http_client(ProviderUrls urls, HttpClient::Options options);

// ---- sending and error mapping ----------------------------------------------

// Whether `key` can travel in a request header. A key with a line break or
// NUL never can: it is not a key the service could accept, and no retry
// would change that, so such a key is InvalidKey before anything is sent.
bool key_fits_header(std::string_view key);

// Sends a prepared request that carries `key`. A status from 200 to 299
// gives the response (its body already read); any other status gives
// classify_provider_failure of it; a client failure gives
// provider_error_from_transport.
boost::asio::awaitable<Result<HttpResponse, ProviderError>> send_provider_request(
    const ProviderAccess& access, HttpRequest request, std::string key);

ProviderError classify_provider_failure(std::uint16_t status, std::string_view body, std::string_view key);

// Timeout for a time-out, BadAnswer for an answer over its size limit, else
// Network with the client's description.
ProviderError provider_error_from_transport(const HttpFailure& failure);

// The message to show for a failed answer: the first string among
// "/error/message", "/message", "/detail/message", "/detail" of a JSON body,
// else the trimmed body; the key replaced by "***"; the first 300 scalar
// values.
std::string provider_error_message(std::string_view body, std::string_view key);

// `text` with every occurrence of `key` replaced by "***". An empty key
// leaves the text as it is.
std::string redact_key(std::string_view text, std::string_view key);

}  // namespace talvio
