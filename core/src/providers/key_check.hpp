// Checking an API key against its provider: one model-list request, judged
// by how the provider answers. Never fails: every failure is a status.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "providers/http.hpp"
#include "providers/provider.hpp"

namespace talvio {

struct KeyStatus {
  enum class Kind { Valid, Invalid, Restricted, Unchecked };
  Kind kind;
  std::string reason;  // Restricted and Unchecked

  static KeyStatus valid() { return {Kind::Valid, {}}; }
  static KeyStatus invalid() { return {Kind::Invalid, {}}; }
  static KeyStatus restricted(std::string reason) { return {Kind::Restricted, std::move(reason)}; }
  static KeyStatus unchecked(std::string reason) { return {Kind::Unchecked, std::move(reason)}; }

  // {"status": ..., "reason": ...}, "status" first, "reason" where there is one.
  std::string to_json() const;
  bool operator==(const KeyStatus&) const = default;
};

// The request that checks a key of the group: GET {base}/models with the
// key in that provider's header.
HttpRequest key_check_request(const ProviderAccess& access, KeyGroup group, std::string_view key);

boost::asio::awaitable<KeyStatus> check_key(const ProviderAccess& access, KeyGroup group, std::string key);

// The vendor page where keys of the group are made.
std::string_view key_page_url(KeyGroup group);

}  // namespace talvio
