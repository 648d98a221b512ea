// The user's own terms and the correction of transcripts with them: every
// variant standing as a whole word (case ignored) becomes the term, and for
// terms with approximate matching, words that are nearly the term too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace talvio {

// One own term of the dictation settings, JSON {"term", "variants", "fuzzy"}.
// Values are kept as the user typed them; trimming happens when applied.
struct VocabularyTerm {
  std::string term;
  std::vector<std::string> variants;
  bool fuzzy = true;
  bool operator==(const VocabularyTerm&) const = default;
};

// Reads one element of the settings' "vocabulary" array; none when the
// element is not an object with a string "term". Never fails otherwise.
std::optional<VocabularyTerm> vocabulary_term_from_value(const nlohmann::json& value);
// The JSON object {"term", "variants", "fuzzy"} in this key order.
nlohmann::ordered_json vocabulary_term_to_value(const VocabularyTerm& term);

// The corrected text; terms apply in list order, each on what the earlier
// ones left.
std::string apply_vocabulary(std::string_view text, const std::vector<VocabularyTerm>& terms);

// Edit distance (insert, delete, substitute at cost 1) over characters.
std::size_t levenshtein(std::u32string_view a, std::u32string_view b);
// The characters of a text (Unicode scalar values, lossy for bad UTF-8).
std::u32string collect_chars(std::string_view text);
// Each character replaced by its full lowercase mapping taken on its own.
std::u32string lowercase_chars(std::string_view text);
std::u32string lowercase_word(std::u32string_view word);

}  // namespace talvio
