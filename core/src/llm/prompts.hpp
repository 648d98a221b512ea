// The two texts of every AI action: a system text that fixes the model's
// role, treats the user's text as untrusted data and fixes the answer
// language; and a user text with the instruction and the user's text
// between delimiter tags.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "llm/action.hpp"
#include "llm/language.hpp"

namespace talvio {

// The instruction of each preset action, by its index (Custom has none).
extern const std::array<std::string_view, 12> ACTION_INSTRUCTIONS;

extern const std::string_view ASSISTANT_SYSTEM_PROMPT;
extern const std::string_view SAME_LANGUAGE_RULE;

// "IMPORTANT: Write your entire answer in {name}. Do not answer ..."
std::string answer_language_rule(ResponseLanguage language);

// The answer language of a setting for a text: the set language, or the
// guess for "auto" (which may again be Auto).
ResponseLanguage answer_language(ResponseLanguage setting, std::string_view text);

// The language sentence of a system text: the rule of the known language, or
// the same-language rule when none is known.
std::string language_sentence(ResponseLanguage setting, std::string_view text);

std::string build_action_system_prompt(const Action& action, ResponseLanguage setting, std::string_view text);
std::string build_action_user_prompt(const Action& action, ResponseLanguage setting, std::string_view text);

}  // namespace talvio
