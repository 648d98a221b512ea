// The answer language of AI actions and the small scorer that tells German,
// English and Spanish apart. Read-aloud uses the same guess to pick a voice
// that speaks the text's language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvio {

// "auto" means: no language chosen (as a setting) or none recognised (as a
// guess).
enum class ResponseLanguage : std::uint8_t { Auto, De, En, Es };

// The language's English name ("German", "English", "Spanish"); empty for Auto.
std::string_view language_name(ResponseLanguage language);

// The maximal runs of alphabetic characters, in order: ASCII letters, and
// from U+00AA on every character with the Alphabetic property. Anything else
// (digits, apostrophes, hyphens, punctuation) separates words.
std::vector<std::string_view> split_alphabetic_words(std::string_view text);

// How many characters (Unicode scalar values) of `text` are in `set`.
std::size_t count_chars_in(std::string_view text, std::u32string_view set);

// De, En or Es when the text clearly reads as that language, Auto otherwise.
// Pure and deterministic.
ResponseLanguage guess_language(std::string_view text);

}  // namespace talvio
