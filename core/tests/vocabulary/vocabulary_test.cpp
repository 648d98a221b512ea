/*
 * Runs the vocabulary code through tables of input and expected output: whole texts through
 * apply_vocabulary, then the edit distance and character helpers, then the reading and writing of
 * a term as JSON. The terms are built in memory by one small helper, so no case depends on another
 * or on any file.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vocabulary.hpp"

namespace talvio {
namespace {

VocabularyTerm term(std::string t, std::vector<std::string> variants, bool fuzzy) {
  return {std::move(t), std::move(variants), fuzzy};
}

TEST(ApplyVocabulary, Table) {
  struct Case {
    std::vector<VocabularyTerm> terms;
    std::string in, want;
  };
  // The first two terms have fuzzy off, so their variants alone can match; the other two have no
  // variants, so any replacement comes from closeness to the term itself.
  const auto quorvex = term("Quorvex", {"core vex"}, false);
  const auto net = term("Net", {"nett"}, false);
  const auto tessaline = term("Tessaline", {}, true);
  const auto velt = term("Velt", {}, true);
  // Rows pin the edges of matching. A neighbouring letter blocks a match but a digit or hyphen
  // does not: "nettle" stays, "nett5" becomes "Net5". A word equal to the term apart from case is
  // left alone. Fuzzy matching takes "Vest" for "Velt" (one edit), yet leaves "Messaline", also
  // one edit away but with another first letter, and "APE" for the three-letter "API". Terms apply
  // in list order on the text so far, so "fu" becomes "Foo" and then "Bar".
  const Case cases[] = {
      {{}, "unchanged text", "unchanged text"},
      {{term("  ", {"x"}, true), term("", {}, true)}, "x stays", "x stays"},
      {{quorvex}, "We run Core Vex.", "We run Quorvex."},
      {{quorvex}, "CORE VEX and core vex", "Quorvex and Quorvex"},
      {{net}, "nettle Bennett nett5 e-nett", "nettle Bennett Net5 e-Net"},
      {{term("Quorvex", {"quorvex"}, false)}, "quorvex", "quorvex"},
      {{term("Quorvex", {"quorvex"}, true)}, "quorvex", "quorvex"},
      {{term(" Quorvex ", {" core vex "}, false)}, "core vex!", "Quorvex!"},
      {{tessaline}, "tessalene Tesaline Messaline Tessalines tessaline",
       "Tessaline Tessaline Messaline Tessaline tessaline"},
      {{velt}, "Vest Vel Velts Velt's", "Velt Velt Velt Velt's"},
      {{term("API", {}, true)}, "APE AP", "APE AP"},
      {{term("Livex", {}, true)}, "9lives", "9Livex"},
      {{term("Foo", {"fu"}, false), term("Bar", {"foo"}, false)}, "fu", "Bar"},
      // Unicode: letters beyond ASCII bound words; lower-casing is per
      // character and may expand (U+0130).
      {{term("Straße", {"strasse"}, false)}, "STRASSE straßeX", "Straße straßeX"},
      {{term("Ok", {"\u0130x"}, false)}, "i\u0307x", "Ok"},
      {{term("Ok", {"ab"}, false)}, "\u00e9ab ab\u00e9 (ab)", "\u00e9ab ab\u00e9 (Ok)"},
      {{term("Zürich", {}, true)}, "Zurich zürick", "Zürich Zürich"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_vocabulary(c.in, c.terms), c.want) << c.in;
}

// The byte C3 opens a two-byte UTF-8 sequence, but a space follows, so the text is not valid
// UTF-8. It must come back byte for byte, not with a replacement character.
TEST(ApplyVocabulary, UntouchedBytesStayAsTheyAre) {
  const std::string bad = "caf\xC3 ok";
  EXPECT_EQ(apply_vocabulary(bad, {term("Something", {"nothing"}, true)}), bad);
}

TEST(Levenshtein, Distances) {
  EXPECT_EQ(levenshtein(U"kitten", U"sitting"), 3u);
  EXPECT_EQ(levenshtein(U"", U"abc"), 3u);
  EXPECT_EQ(levenshtein(U"abc", U""), 3u);
  EXPECT_EQ(levenshtein(U"same", U"same"), 0u);
  // A swap of neighbours costs two edits; there is no cheaper transposition step.
  EXPECT_EQ(levenshtein(U"ab", U"ba"), 2u);
  EXPECT_EQ(collect_chars("a\u00e9\U0001F600"), std::u32string(U"a\u00e9\U0001F600"));
  EXPECT_EQ(lowercase_chars("\u0130\u03a3A"), std::u32string(U"i\u0307\u03c3a"));
}

TEST(VocabularyTermFromValue, Reading) {
  using nlohmann::json;
  // Only "term" is required, and it must be a string. A missing or non-boolean "fuzzy" reads as
  // true, non-string variants are dropped one by one, and a "variants" that is no array counts as
  // empty. Spaces are kept here; apply_vocabulary is what ignores them.
  EXPECT_EQ(vocabulary_term_from_value(json::parse(R"({"term":"X"})")), term("X", {}, true));
  EXPECT_EQ(vocabulary_term_from_value(json::parse(R"({"term":"X","fuzzy":"no"})")),
            term("X", {}, true));
  EXPECT_EQ(vocabulary_term_from_value(json::parse(R"({"term":"X","fuzzy":false,"other":1})")),
            term("X", {}, false));
  EXPECT_EQ(vocabulary_term_from_value(json::parse(R"({"term":"X","variants":["a",1,null,"b"]})")),
            term("X", {"a", "b"}, true));
  EXPECT_EQ(vocabulary_term_from_value(json::parse(R"({"term":" X ","variants":{"a":1}})")),
            term(" X ", {}, true));
  EXPECT_FALSE(vocabulary_term_from_value(json::parse(R"({"term":5})")));
  EXPECT_FALSE(vocabulary_term_from_value(json::parse(R"("X")")));
  EXPECT_FALSE(vocabulary_term_from_value(json::parse(R"({"variants":["a"]})")));
  // The keys are expected in the order written, not sorted by name as a plain nlohmann::json
  // object would dump them.
  EXPECT_EQ(vocabulary_term_to_value(term(" X", {"a "}, false)).dump(),
            R"({"term":" X","variants":["a "],"fuzzy":false})");
}

}  // namespace
}  // namespace talvio
