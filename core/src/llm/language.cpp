/*
 * Guesses whether a text is German, English or Spanish by scoring it. guess_language lower-cases
 * the text, splits it into words and counts stop words per language; telltale letters add two
 * points each for German and Spanish. The best score must lead the runner-up by two points,
 * otherwise the answer is Auto. The word lists and letter sets hold lower-case entries, so they
 * match only text that was lower-cased first.
 */
#include "llm/language.hpp"

#include <algorithm>
#include <array>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace talvio {
namespace {

constexpr std::array<std::string_view, 33> GERMAN_STOP_WORDS = {
    "der",  "die",  "das",   "und",  "ist",   "nicht", "mit",   "für",  "auf",
    "ein",  "eine", "einen", "ich",  "wir",   "sie",   "auch",  "noch", "aber",
    "oder", "wenn", "dass",  "bei",  "nach",  "zum",   "zur",   "über", "durch",
    "kann", "haben", "werden", "sich", "dann", "schon"};
constexpr std::array<std::string_view, 29> ENGLISH_STOP_WORDS = {
    "the",   "and",  "is",    "not",   "with",  "for",  "on",    "this", "that", "have",
    "has",   "are",  "was",   "were",  "you",   "they", "from",  "would", "should",
    "could", "about", "there", "what", "which", "been", "will",  "their", "our", "your"};
constexpr std::array<std::string_view, 29> SPANISH_STOP_WORDS = {
    "el",  "la",   "los",  "las",  "y",    "es",  "no",  "con",     "para",  "en",
    "un",  "una",  "que",  "del",  "al",   "por", "sobre", "pero",  "como",  "más",
    "este", "esta", "son", "han",  "ser",  "está", "muy", "también", "porque"};
constexpr std::u32string_view GERMAN_LETTERS = U"äöüß";
// "ü" is also in the German set, so by itself it adds two points to both languages and does not
// help to separate them. The marks "¿" and "¡" are not alphabetic, so they count only because
// letters are searched in the whole text and not in the split words.
constexpr std::u32string_view SPANISH_LETTERS = U"ñáíóúü¿¡";

template <std::size_t N>
std::size_t count_in(const std::vector<std::string_view>& words,
                     const std::array<std::string_view, N>& list) {
  // Counts occurrences, not distinct words: "the" three times gives three points. The comparison
  // is exact, so the words must already be lower-case.
  return static_cast<std::size_t>(std::count_if(words.begin(), words.end(), [&](std::string_view w) {
    return std::find(list.begin(), list.end(), w) != list.end();
  }));
}

bool is_word_char(char32_t c) {
  if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) return true;
  return c >= 0xAA && text::is_alphabetic(c);
}

}  // namespace

std::string_view language_name(ResponseLanguage language) {
  switch (language) {
    case ResponseLanguage::De: return "German";
    case ResponseLanguage::En: return "English";
    case ResponseLanguage::Es: return "Spanish";
    case ResponseLanguage::Auto: break;
  }
  return {};
}

// The returned views point into the caller's text, which must outlive them. For "ab-c" the hyphen
// at byte 2 closes the view of bytes 0 to 1, and "c" is added after the loop.
std::vector<std::string_view> split_alphabetic_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The byte offset before decoding is kept, because a word starts at its first character and
    // ends just before the separator; pos has already moved past the character by then.
    const std::size_t here = pos;
    const text::Utf8Step step = text::decode_utf8_at(text, pos);
    pos += step.length;
    const char32_t c = step.scalar;
    const bool word = is_word_char(c);
    if (word && !in_word) start = here;
    if (!word && in_word) words.push_back(text.substr(start, here - start));
    in_word = word;
  }
  // A word that runs to the end of the text meets no separator, so it would be lost without this
  // step.
  if (in_word) words.push_back(text.substr(start));
  return words;
}

std::size_t count_chars_in(std::string_view text, std::u32string_view set) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const text::Utf8Step step = text::decode_utf8_at(text, pos);
    pos += step.length;
    if (set.find(step.scalar) != std::u32string_view::npos) ++count;
  }
  return count;
}

ResponseLanguage guess_language(std::string_view text) {
  const std::string lower = text::to_lower(text);
  // The views refer to `lower`, which therefore has to stay alive and unchanged until the counting
  // is done.
  const std::vector<std::string_view> words = split_alphabetic_words(lower);
  if (words.size() < 4) return ResponseLanguage::Auto;

  const std::size_t german = count_in(words, GERMAN_STOP_WORDS) + 2 * count_chars_in(lower, GERMAN_LETTERS);
  const std::size_t english = count_in(words, ENGLISH_STOP_WORDS);
  const std::size_t spanish = count_in(words, SPANISH_STOP_WORDS) + 2 * count_chars_in(lower, SPANISH_LETTERS);

  // Ties keep the order German, English, Spanish.
  struct Place { ResponseLanguage language; std::size_t score; };
  Place first{ResponseLanguage::De, german};
  Place second{ResponseLanguage::En, english};
  if (second.score > first.score) std::swap(first, second);
  const Place third{ResponseLanguage::Es, spanish};
  // Spanish is placed into the ranked pair. With German 3, English 5 and Spanish 4, the swap puts
  // English first and German second; Spanish then replaces German as second, and 5 is less than 4
  // + 2, so the result is Auto.
  if (third.score > second.score) {
    if (third.score > first.score) {
      second = first;
      first = third;
    } else {
      second = third;
    }
  }
  // Scores 1, 0, 0 are too close to call, while 2, 0, 0 suffice, so a single "ß" in a text of four
  // words can decide for German.
  if (first.score > 0 && first.score >= second.score + 2) return first.language;
  return ResponseLanguage::Auto;
}

}  // namespace talvio
