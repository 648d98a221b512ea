// Reading provider answers: every JSON body a provider returns is read into
// a typed record (json/record.hpp) before anything is taken from it.
#pragma once

#include <string>
#include <string_view>

#include "json/record.hpp"
#include "providers/http.hpp"
#include "providers/provider_error.hpp"
#include "util/result.hpp"

namespace talvio {

// Reads `body` as the record T under the strict reading rules, but with
// each lone surrogate escape or ill-formed UTF-8 sequence of a string value
// as U+FFFD (one bad character of a transcript costs that character, not
// the transcript); a body that does not fit is BadAnswer with the reader's
// message. Answers can echo request data, so the key is replaced by "***"
// in that message too.
template <class T>
Result<T, ProviderError> parse_answer(std::string_view body, std::string_view key) {
  auto read = json::read<T>(body, json::TextValues::replace_ill_formed);
  if (!read.ok()) return err(ProviderError::bad_answer(redact_key(read.error().message(), key)));
  return std::move(read).value();
}

// Sends the request and reads the success answer's body as T.
template <class T>
boost::asio::awaitable<Result<T, ProviderError>> fetch_answer(const ProviderAccess& access, HttpRequest request,
                                                              std::string key) {
  auto response = co_await send_provider_request(access, std::move(request), key);
  if (!response.ok()) co_return err(std::move(response).error());
  co_return parse_answer<T>(response->body, key);
}

// The "Authorization: Bearer {key}" header.
inline HttpHeader bearer(std::string_view key) { return {"Authorization", "Bearer " + std::string(key)}; }

// One voice of a read-aloud voice list: its id and the name to show.
struct VoiceEntry {
  std::string id;
  std::string name;
  bool operator==(const VoiceEntry&) const = default;
};

}  // namespace talvio
