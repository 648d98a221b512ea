/*
 * Puts a failed provider request into the forms its callers show: a sentence, a fixed code, and
 * for some kinds the carried text alone.
 */
#include "providers/provider_error.hpp"

namespace talvio {

// Kinds that carry text append it even when it is empty, so the sentence may end in ": ". Status
// 500 with text "bad" gives "the provider answered 500: bad".
std::string ProviderError::message() const {
  switch (kind) {
    case Kind::InvalidKey: return "the API key was rejected";
    case Kind::Forbidden: return "the API key may not use this service: " + text;
    case Kind::RateLimited: return "the provider is busy, try again later";
    case Kind::Overloaded: return "the provider is overloaded: " + text;
    case Kind::Timeout: return "the provider did not answer in time";
    case Kind::Quota: return "the quota of this account is used up: " + text;
    case Kind::Api: return "the provider answered " + std::to_string(status) + ": " + text;
    case Kind::Network: return "the provider could not be reached: " + text;
    case Kind::BadAnswer: return "the answer could not be read: " + text;
    case Kind::NoLanguage: return "no language could be told apart in the recording";
    case Kind::NoTranscript: return "the provider returned no transcript";
    case Kind::Declined: return "the model declined the request";
    case Kind::NoAnswer: return "the model returned no answer";
  }
  // Reached only if kind holds a value outside the enumerators; without it the function would run
  // off its end, which is undefined behaviour.
  return {};
}

// The result is a string literal, so the pointer stays valid after the error is gone.
const char* ProviderError::code() const {
  switch (kind) {
    case Kind::InvalidKey: return "invalidKey";
    case Kind::Forbidden: return "forbidden";
    case Kind::RateLimited: return "rateLimited";
    case Kind::Overloaded: return "overloaded";
    case Kind::Timeout: return "timeout";
    case Kind::Quota: return "quota";
    case Kind::Api: return "api";
    case Kind::Network: return "network";
    case Kind::BadAnswer: return "badAnswer";
    case Kind::NoLanguage: return "noLanguage";
    case Kind::NoTranscript: return "noTranscript";
    case Kind::Declined: return "declined";
    case Kind::NoAnswer: return "noAnswer";
  }
  return "";
}

// The kinds listed are those whose text message() appends; a new kind falls to the default and
// gives nothing until it is added here. An empty text still comes back as a present, empty string.
std::optional<std::string> ProviderError::detail() const {
  switch (kind) {
    case Kind::Forbidden:
    case Kind::Overloaded:
    case Kind::Quota:
    case Kind::Api:
    case Kind::Network:
    case Kind::BadAnswer:
      return text;
    default:
      return std::nullopt;
  }
}

}  // namespace talvio
