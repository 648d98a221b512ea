// The AI action the page asks for: one of twelve presets or the user's own
// instruction, and its reader for the command argument.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace talvio {

enum class ActionKind : std::uint8_t {
  Summarize,
  Todos,
  Rewrite,
  Friendly,
  Keypoints,
  Translate,
  Formal,
  Simplify,
  Meeting,
  Email,
  Blog,
  Social,
  Custom,
};

// The wire names, by the kind's index.
inline constexpr std::array<std::string_view, 13> ACTION_KIND_NAMES = {
    "summarize", "todos",    "rewrite", "friendly", "keypoints", "translate", "formal",
    "simplify",  "meeting",  "email",   "blog",     "social",    "custom"};

struct Action {
  ActionKind kind = ActionKind::Summarize;
  // Only for Custom: exactly as received (not trimmed, possibly empty).
  std::string instruction;

  static Action preset(ActionKind k) { return {k, {}}; }
  static Action custom(std::string text) { return {ActionKind::Custom, std::move(text)}; }
  bool operator==(const Action&) const = default;
};

// Reads the "action" argument: {"kind": k} (k a name or {name: null}) with
// "instruction" a string for "custom" and absent or null otherwise, other
// keys ignored; or [k, instruction]. The error is the reader's complaint.
Result<Action, std::string> read_action(const nlohmann::ordered_json& value);

}  // namespace talvio
