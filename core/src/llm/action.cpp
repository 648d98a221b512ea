/*
 * Turns the JSON "action" argument into an Action or into an error text. The object form and the
 * two-element array form both resolve the kind through read_kind first, then pass it with the
 * instruction value to with_instruction, which decides whether an instruction is needed or
 * refused. When both parts are bad, the error is therefore about the kind.
 */
#include "llm/action.hpp"

#include "json/describe.hpp"
#include "json/record.hpp"

namespace talvio {

namespace {

constexpr std::string_view kExpected = "adjacently tagged enum Action";

// The variant names as written in messages ("Summarize", ...).
constexpr std::array<std::string_view, 13> kVariantNames = {
    "Summarize", "Todos", "Rewrite", "Friendly", "Keypoints", "Translate", "Formal",
    "Simplify",  "Meeting", "Email", "Blog",     "Social",    "Custom"};

Result<ActionKind, std::string> read_kind(const nlohmann::ordered_json& value) {
  json::Reader reader(value);
  auto index = json::read_variant(reader, ACTION_KIND_NAMES, "variant identifier");
  if (!index) return err(index.error().message());
  return static_cast<ActionKind>(*index);
}

// The instruction value: a string for Custom, nothing but null for a preset.
// `value` is null when the key was absent.
Result<Action, std::string> with_instruction(ActionKind kind, const nlohmann::ordered_json* value) {
  if (kind == ActionKind::Custom) {
    if (value == nullptr) return err(std::string("missing field `instruction`"));
    if (!value->is_string()) return err(json::invalid_type_text(*value, "a string"));
    return Action::custom(value->get<std::string>());
  }
  if (value != nullptr && !value->is_null()) {
    const auto name = kVariantNames[static_cast<std::size_t>(kind)];
    return err(json::invalid_type_text(*value, "unit variant `" + std::string(name) + "`"));
  }
  return Action::preset(kind);
}

}  // namespace

Result<Action, std::string> read_action(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    auto kind_value = value.find("kind");
    if (kind_value == value.end()) return err(std::string("missing field `kind`"));
    auto kind = read_kind(*kind_value);
    if (!kind.ok()) return err(std::move(kind).error());
    auto instruction = value.find("instruction");
    return with_instruction(*kind, instruction == value.end() ? nullptr : &*instruction);
  }
  if (value.is_array()) {
    if (value.size() != 2) {
      return err("invalid length " + std::to_string(value.size()) + ", expected tuple of 2 elements");
    }
    auto kind = read_kind(value[0]);
    if (!kind.ok()) return err(std::move(kind).error());
    // The second element exists here, so a null for Custom is reported as a wrong type, not as a
    // missing field.
    return with_instruction(*kind, &value[1]);
  }
  return err(json::invalid_type_text(value, kExpected));
}

}  // namespace talvio
