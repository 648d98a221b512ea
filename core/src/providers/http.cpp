/*
 * Holds what the provider calls share: base addresses, time limits, client setup, sending, and the
 * mapping of failures to one error type. Addresses start from defaults and may be replaced through
 * an environment variable, after a check that allows plain http only to this machine. A request
 * passes the client and key checks before it is sent; a bad status is then classified from its
 * code and body. Message texts taken from a body have the key masked before they are shortened.
 */
#include "providers/http.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace talvio {

namespace {

// Counted in Unicode scalars and not in bytes, so the cut cannot split a character.
constexpr std::size_t kMessageScalars = 300;

bool holds(std::string_view body, std::string_view needle) {
  return body.find(needle) != std::string_view::npos;
}

}  // namespace

ProviderUrls default_provider_urls() {
  return ProviderUrls{
      .openai = "https://api.openai.com/v1",
      .gemini = "https://generativelanguage.googleapis.com/v1beta",
      .mistral = "https://api.mistral.ai/v1",
      .google_speech = "https://speech.googleapis.com/v1",
      .google_tts = "https://texttospeech.googleapis.com/v1",
      .elevenlabs = "https://api.elevenlabs.io/v1",
      .anthropic = "https://api.anthropic.com/v1",
  };
}

// Puts all providers on one server. Trailing slashes go first, so that the joined path does not
// contain "//v1".
ProviderUrls provider_urls_on(std::string_view base) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return ProviderUrls{
      .openai = b + "/v1",
      .gemini = b + "/v1beta",
      .mistral = b + "/v1",
      .google_speech = b + "/v1",
      .google_tts = b + "/v1",
      .elevenlabs = b + "/v1",
      .anthropic = b + "/v1",
  };
}

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Works on the text alone and looks up no name. Expects lower case, no port, and brackets around
// an IPv6 address.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts.
  int parts = 0;
  std::size_t at = 0;
  // The bound includes the size so that a trailing dot is seen: it leaves `at` equal to the size,
  // the next part is empty and the host is refused. An empty host fails the same way.
  while (at <= host.size()) {
    std::size_t dot = host.find('.', at);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view part = host.substr(at, dot - at);
    // At most three digits keeps the value at 999 or less, so the sum cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    // After the last part `dot` is the size, so `at` becomes size + 1 and the loop ends.
    at = dot + 1;
  }
  return parts == 4;
}

}  // namespace

// Gives the authority in lower case, with its port and any brackets still on it. Lowering changes
// no lengths, so the offsets 8 and 7 are those just after the scheme.
std::optional<std::string> provider_url_host(std::string_view url) {
  const std::string lower = lower_ascii(url);
  std::size_t start = 0;
  if (lower.starts_with("https://")) start = 8;
  else if (lower.starts_with("http://")) start = 7;
  else return std::nullopt;
  const std::size_t end = lower.find_first_of("/?#", start);
  const std::string authority = lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // No user part: "http://127.0.0.1@elsewhere/" goes to elsewhere.
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  return authority;
}

// The error texts are the second half of a sentence; provider_urls_from_json puts the field's name
// in front.
Status<std::string> check_provider_url(std::string_view url) {
  auto authority = provider_url_host(url);
  if (!authority) return err(std::string("is not an http or https address"));
  if (lower_ascii(url.substr(0, 8)) == "https://") return {};
  // Plain http only where nothing leaves the machine.
  std::string host = *authority;
  // Brackets are handled before the colon search because an IPv6 address has colons of its own.
  if (host.starts_with("[")) {
    // Without a closing bracket find gives npos, npos + 1 wraps to 0, and the empty host is
    // refused below.
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  if (!is_loopback_host(host)) return err(std::string("uses plain http to a host that is not this machine"));
  return {};
}

// All or nothing: values are written to a local copy, and the first bad field returns an error
// without it. Fields that are not named keep their defaults.
Result<ProviderUrls, std::string> provider_urls_from_json(ProviderUrls defaults, std::string_view json_text) {
  // With exceptions turned off, a syntax error comes back as a discarded value.
  nlohmann::json value = nlohmann::json::parse(json_text, nullptr, false);
  if (value.is_discarded()) return err(std::string("the value is not valid JSON"));
  if (!value.is_object()) return err(std::string("the value is not a JSON object"));
  ProviderUrls urls = std::move(defaults);
  // The pointers lead into the local `urls`, so writing through one changes the value returned at
  // the end.
  std::pair<const char*, std::string*> fields[] = {
      {"openai", &urls.openai},           {"gemini", &urls.gemini},
      {"mistral", &urls.mistral},         {"google_speech", &urls.google_speech},
      {"google_tts", &urls.google_tts},   {"elevenlabs", &urls.elevenlabs},
      {"anthropic", &urls.anthropic}};
  for (const auto& [key, member] : value.items()) {
    std::string* target = nullptr;
    for (auto& [name, slot] : fields) {
      if (key == name) target = slot;
    }
    // An unknown name is an error, so a misspelt provider does not quietly stay on its default
    // address.
    if (target == nullptr) return err("unknown field " + key);
    if (!member.is_string()) return err("the field " + key + " is not a string");
    const auto& url = member.get_ref<const std::string&>();
    if (auto checked = check_provider_url(url); !checked.ok()) return err("the field " + key + " " + checked.error());
    *target = url;
  }
  return urls;
}

ProviderUrls provider_urls_from_env(ProviderUrls defaults) {
  const char* text = std::getenv("TALVIO_PROVIDER_URLS");
  if (text == nullptr) return defaults;
  // A copy of the defaults is passed, since they are needed again as the fallback and for the
  // comparison below.
  auto urls = provider_urls_from_json(defaults, text);
  if (!urls.ok()) {
    std::fprintf(stderr, "talvio: could not use TALVIO_PROVIDER_URLS: %s\n", urls.error().c_str());
    return defaults;
  }
  // Keys, recordings and texts now go elsewhere: never without a word.
  if (auto line = provider_urls_notice(defaults, urls.value())) std::fprintf(stderr, "%s\n", line->c_str());
  return std::move(urls).value();
}

// Names only the providers whose address differs from the default, in the order of the table, for
// example "openai at localhost:8080, gemini at localhost:8080". Gives nothing when all are equal,
// even if the variable was set.
std::optional<std::string> provider_urls_notice(const ProviderUrls& defaults, const ProviderUrls& urls) {
  const std::pair<const char*, const std::string ProviderUrls::*> fields[] = {
      {"openai", &ProviderUrls::openai},           {"gemini", &ProviderUrls::gemini},
      {"mistral", &ProviderUrls::mistral},         {"google_speech", &ProviderUrls::google_speech},
      {"google_tts", &ProviderUrls::google_tts},   {"elevenlabs", &ProviderUrls::elevenlabs},
      {"anthropic", &ProviderUrls::anthropic}};
  std::string named;
  for (const auto& [name, member] : fields) {
    if (urls.*member == defaults.*member) continue;
    if (!named.empty()) named += ", ";
    // An address from which no host can be taken is shown whole.
    named += std::string(name) + " at " + provider_url_host(urls.*member).value_or(urls.*member);
  }
  if (named.empty()) return std::nullopt;
  return "talvio: TALVIO_PROVIDER_URLS is in force: " + named;
}

// Allows one second for each full 125000 bytes on top of 300 s: 1000000 bytes give 8 + 300 = 308
// s. The integer division drops the remainder.
std::chrono::seconds upload_timeout(std::size_t audio_bytes) {
  return std::chrono::seconds(static_cast<std::int64_t>(audio_bytes / 125000) + 300);
}

// Grows at the same rate as upload_timeout, but from the configurable `upload_base`.
Millis ProviderTimeouts::upload_for(std::size_t audio_bytes) const {
  return upload_base + std::chrono::seconds(static_cast<std::int64_t>(audio_bytes / 125000));
}

// With repeated headers the first one wins; names are compared without regard to ASCII case.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequal(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Result<ProviderAccess, ProviderError> build_http_client(ProviderUrls urls, HttpClient::Options options) {
  auto client = HttpClient::create(options);
  if (!client.ok()) return err(ProviderError::network(client.error()));
  return ProviderAccess{std::move(urls), std::move(client).value(), ProviderTimeouts{}, AnswerLimits{}};
}

Result<ProviderAccess, ProviderError> build_http_client(ProviderUrls urls) {
  return build_http_client(std::move(urls), HttpClient::Options{});
}

// A line break in the key would end the header line early. The length 3 is needed because a view
// made from the bare literal would stop at the NUL and leave it out of the search.
bool key_fits_header(std::string_view key) {
  return key.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

boost::asio::awaitable<Result<HttpResponse, ProviderError>> send_provider_request(
    const ProviderAccess& access, HttpRequest request, std::string key) {
  HttpClientPtr client = access.client;
  if (!client) co_return err(ProviderError::network("no HTTP client is set up"));
  // Checked before sending, so a key that cannot stand in a header never reaches the client.
  if (!key_fits_header(key)) co_return err(ProviderError::invalid_key());
  auto answer = co_await client->perform(std::move(request));
  if (!answer.ok()) {
    const HttpFailure& failure = answer.error();
    // The status line arrived but the body broke off: a success status is a
    // failure while reading the body; any other status is judged on an
    // empty body, since the message could not be read.
    if (failure.status != 0 && (failure.status < 200 || failure.status > 299)) {
      co_return err(classify_provider_failure(failure.status, "", key));
    }
    co_return err(provider_error_from_transport(failure));
  }
  HttpResponse response = std::move(answer).value();
  if (response.status >= 200 && response.status <= 299) co_return response;
  // The body is searched and quoted as text from here on, so ill-formed bytes are replaced first.
  std::string body = text::decode_utf8_lossy(response.body);
  co_return err(classify_provider_failure(response.status, body, key));
}

// Markers in the body refine the status where one code covers several causes: a 401 with
// "quota_exceeded" is a used-up quota and not a wrong key. Those tests therefore come before the
// general answer of each case.
ProviderError classify_provider_failure(std::uint16_t status, std::string_view body, std::string_view key) {
  auto msg = [&] { return provider_error_message(body, key); };
  switch (status) {
    case 401:
      if (holds(body, "quota_exceeded")) return ProviderError::quota(msg());
      if (holds(body, "missing_permissions")) return ProviderError::forbidden(msg());
      return ProviderError::invalid_key();
    case 403:
      return ProviderError::forbidden(msg());
    case 429:
      if (holds(body, "insufficient_quota")) return ProviderError::quota(msg());
      return ProviderError::rate_limited();
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:
      return ProviderError::overloaded(msg());
    default:
      break;
  }
  // Reached only by statuses the switch did not settle. This one search ignores case, while the
  // others match exactly.
  if (holds(text::to_lower(body), "overloaded")) return ProviderError::overloaded(msg());
  if (status == 400 && (holds(body, "API key not valid") || holds(body, "API_KEY_INVALID"))) {
    return ProviderError::invalid_key();
  }
  return ProviderError::api(status, msg());
}

ProviderError provider_error_from_transport(const HttpFailure& failure) {
  if (failure.kind == HttpFailure::Kind::Timeout) return ProviderError::timeout();
  // Asking again would bring the same answer: not a passing failure.
  if (failure.kind == HttpFailure::Kind::TooLarge) return ProviderError::bad_answer(failure.text);
  return ProviderError::network(failure.text);
}

// Looks for the message in the places known to JSON error bodies and falls back to the trimmed
// body if it is not JSON or has no such string.
std::string provider_error_message(std::string_view body, std::string_view key) {
  std::optional<std::string> found;
  // Its text values as those of any answer (providers/answer.hpp): one bad
  // character must not turn the message into the whole raw body.
  auto parsed = json::parse_value(body, json::TextValues::replace_ill_formed, json::DuplicateKeys::keep_last);
  if (parsed) {
    const json::Value& value = *parsed;
    // The order decides when several exist. "/detail" may be an object as well as a string, so a
    // member that is not a string is passed over and the search goes on.
    for (const char* pointer : {"/error/message", "/message", "/detail/message", "/detail"}) {
      json::Value::json_pointer ptr(pointer);
      if (!value.contains(ptr)) continue;
      const auto& member = value.at(ptr);
      if (member.is_string()) {
        found = member.get<std::string>();
        break;
      }
    }
  }
  std::string message = found ? std::move(*found) : std::string(text::trim(body));
  // Masking comes before the cut; a key split by the cut would no longer match and its first part
  // would stay in the message.
  message = redact_key(message, key);
  return std::string(text::cut_to_scalars(message, kMessageScalars));
}

namespace {

// The key must not be empty: find would then succeed at the same position forever. redact_key
// returns early for that case.
std::string replace_every(std::string_view text, std::string_view key) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(key, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append("***");
    pos = hit + key.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string redact_key(std::string_view text, std::string_view key) {
  if (key.empty()) return std::string(text);
  // An answer that echoes the key as a JSON string, and every message that
  // quotes such a string, holds it escaped ("\"" for a quote, "\\" for a
  // backslash): that form is the key too.
  const std::string quoted = nlohmann::json(std::string(key)).dump(-1, ' ', false,
                                                                    nlohmann::json::error_handler_t::replace);
  // Strips the quotes that dump puts around a string; there are always two, so the length does not
  // wrap below zero.
  const std::string_view escaped = std::string_view(quoted).substr(1, quoted.size() - 2);
  if (escaped == key) return replace_every(text, key);
  return replace_every(replace_every(text, escaped), key);
}

}  // namespace talvio
