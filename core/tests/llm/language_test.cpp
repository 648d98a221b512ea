// The language guess behind "auto" answer languages and the Mistral voice
// choice.
#include "llm/language.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvio {
namespace {

TEST(GuessLanguage, Table) {
  const std::pair<std::string, ResponseLanguage> cases[] = {
      {"der die das", ResponseLanguage::Auto},            // three words are too few
      {"Das ist nicht gut", ResponseLanguage::De},
      {"DAS IST NICHT GUT", ResponseLanguage::De},
      {"Grüße aus Köln heute", ResponseLanguage::De},     // letters without stop words
      {"und und und the", ResponseLanguage::De},
      {"und und und the the", ResponseLanguage::Auto},    // a lead of 1 is too small
      {"die the und and", ResponseLanguage::Auto},
      {"que que que und und und", ResponseLanguage::Auto},
      {"el la the and is the", ResponseLanguage::En},
      {"hello world foo bar", ResponseLanguage::Auto},
      {"la casa es muy bonita y grande", ResponseLanguage::Es},
      {"¿Qué pasa? ¡Mañana!", ResponseLanguage::Auto},    // two words only
      {"nicht2gut nicht2gut", ResponseLanguage::De},       // digits separate words
      {"", ResponseLanguage::Auto},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(guess_language(text), expected) << text;
  }
}

TEST(GuessLanguage, WordsAreAlphabeticRuns) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_alphabetic_words("don't e-mail"), (V{"don", "t", "e", "mail"}));
  EXPECT_EQ(split_alphabetic_words("Grüße, 42 Köln"), (V{"Grüße", "Köln"}));
  // U+00A9 and U+00B5: below U+00AA is never a letter, above it Alphabetic decides.
  EXPECT_EQ(split_alphabetic_words("a\u00a9b \u00b5x"), (V{"a", "b", "\u00b5x"}));
  EXPECT_EQ(count_chars_in("über Straße ü", U"äöüß"), 3u);
}

}  // namespace
}  // namespace talvio
