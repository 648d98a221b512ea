/*
 * Names an already parsed JSON value for a refusal message, quoting scalars with their content but
 * giving arrays and objects only a kind word, so a large container can't swell the text.
 */
#include "json/describe.hpp"

namespace talvio::json {

std::string describe_value(const nlohmann::ordered_json& value) {
  using T = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case T::null: return "null";
    case T::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer:
    case T::number_unsigned: return "integer `" + value.dump() + "`";
    case T::number_float: return "floating point `" + value.dump() + "`";
    case T::string:
      // With the replace handler, invalid UTF-8 becomes U+FFFD; the default strict handler would
      // throw here.
      return "string " + value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "value";
  }
}

std::string invalid_type_text(const nlohmann::ordered_json& value, std::string_view expected) {
  return "invalid type: " + describe_value(value) + ", expected " + std::string(expected);
}

}  // namespace talvio::json
