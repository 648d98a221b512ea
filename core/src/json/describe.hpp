// How a refused JSON value is named in argument and settings errors
// ("invalid type: integer `-1`, expected u64"), for values already parsed.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvio::json {

std::string describe_value(const nlohmann::ordered_json& value);
// "invalid type: {describe_value}, expected {expected}"
std::string invalid_type_text(const nlohmann::ordered_json& value, std::string_view expected);

}  // namespace talvio::json
