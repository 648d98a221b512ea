// The automatic summary of a long dictation: a short summary, the key points
// and the to-dos, asked of the chosen model in a fixed marker format and
// read back from its answer. It never asks for consent: whenever it does not
// apply it answers nothing and the page shows nothing.
#pragma once

#include <utility>  // before Asio: some Boost versions use std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/assistant.hpp"

namespace talvio {

inline constexpr std::size_t MIN_SUMMARY_WORDS = 200;

struct Summary {
  std::string summary;
  std::vector<std::string> points;
  std::vector<std::string> todos;
  bool operator==(const Summary&) const = default;
  // {"summary","points","todos"} in this order.
  std::string to_json() const;
};

// At least MIN_SUMMARY_WORDS pieces between white space.
bool long_enough_for_summary(std::string_view text);

std::string build_summary_system_prompt(ResponseLanguage setting, std::string_view text);
std::string build_summary_user_prompt(std::string_view text);

// The section after "###" and the marker (ASCII case ignored, blanks and
// tabs allowed between) up to the next "###" or the end, trimmed; empty when
// the marker is not found.
std::string summary_section(std::string_view answer, std::string_view marker);
// The lines of a section without their leading "*", "-" and "•" marks; empty
// lines dropped.
std::vector<std::string> section_items(std::string_view section);
Summary parse_summary(std::string_view answer);

// The summary, or nothing when it does not apply (off, too short, no
// consent, no key) or the answer holds neither a summary nor points.
awaitable<Result<std::optional<Summary>, AssistantError>> make_summary(Runtime& runtime,
                                                                       const Assistant& assistant,
                                                                       std::string text, bool auto_summary,
                                                                       std::optional<bool> consent,
                                                                       AiChoices choices);

}  // namespace talvio
