// The error of every provider request. The carried texts already have the
// API key replaced by "***".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace talvio {

struct ProviderError {
  enum class Kind {
    InvalidKey, Forbidden, RateLimited, Overloaded, Timeout, Quota, Api,
    Network, BadAnswer, NoLanguage, NoTranscript, Declined, NoAnswer
  };
  Kind kind;
  std::string text;          // Forbidden, Overloaded, Quota, Api (message), Network, BadAnswer
  std::uint16_t status = 0;  // Api only

  static ProviderError invalid_key() { return {Kind::InvalidKey, {}}; }
  static ProviderError forbidden(std::string t) { return {Kind::Forbidden, std::move(t)}; }
  static ProviderError rate_limited() { return {Kind::RateLimited, {}}; }
  static ProviderError overloaded(std::string t) { return {Kind::Overloaded, std::move(t)}; }
  static ProviderError timeout() { return {Kind::Timeout, {}}; }
  static ProviderError quota(std::string t) { return {Kind::Quota, std::move(t)}; }
  static ProviderError api(std::uint16_t status, std::string message) {
    return {Kind::Api, std::move(message), status};
  }
  static ProviderError network(std::string t) { return {Kind::Network, std::move(t)}; }
  static ProviderError bad_answer(std::string t) { return {Kind::BadAnswer, std::move(t)}; }
  static ProviderError no_language() { return {Kind::NoLanguage, {}}; }
  static ProviderError no_transcript() { return {Kind::NoTranscript, {}}; }
  static ProviderError declined() { return {Kind::Declined, {}}; }
  static ProviderError no_answer() { return {Kind::NoAnswer, {}}; }

  std::string message() const;
  // The page's error code: "invalidKey" … "noAnswer".
  const char* code() const;
  // The carried text where the variant carries one shown to the user.
  std::optional<std::string> detail() const;
  bool operator==(const ProviderError&) const = default;
};

}  // namespace talvio
