/*
 * Packs a drag report into compact JSON, `type` ahead of `paths`; an empty list still gives an
 * empty array.
 */
#include "app/file_drag.hpp"

#include <nlohmann/json.hpp>

namespace talvio::desktop {

std::string file_drag_payload(std::string_view type, const std::vector<std::string>& paths) {
  nlohmann::ordered_json payload;
  payload["type"] = std::string(type);
  payload["paths"] = paths;
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace talvio::desktop
