/*
 * Corrects a text by replacing listed variants, and words close to a term, with the term itself.
 * apply_vocabulary decodes the text to code points and passes it through replace_variant once per
 * variant and then, where the term allows it, through fuzzy_replace, each pass working on the
 * result of the one before. Comparison is done on lowercase copies, while the output takes the
 * term as written and the remaining text unchanged. The last two functions convert a term from and
 * to JSON.
 */
#include "vocabulary.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace talvio {

namespace {

// ASCII letters, and from U+00AA on the Alphabetic property.
bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
  if (c < 0xAA) return false;
  return text::is_alphabetic(c);
}

// Continues (never starts) a word for approximate matching.
bool is_word_joiner(char32_t c) {
  return c == U'\'' || c == U'-' || c == U'\u2019' || (c >= 0x0300 && c <= 0x036F) ||
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// Copies c while swapping each whole-word match of the lowercase variant lv for t. The word edges
// are checked in c, not in the output, so inserted text is not searched again in the same pass.
std::u32string replace_variant(const std::u32string& c, const std::u32string& lv,
                               const std::u32string& t) {
  const std::size_t n = lv.size();
  std::u32string out;
  out.reserve(c.size());
  std::u32string buf;
  std::size_t i = 0;
  while (i < c.size()) {
    if (i == 0 || !is_letter(c[i - 1])) {
      buf.clear();
      std::size_t w = i;
      // One character may lowercase to several, so the window is measured in lowercase characters
      // while w counts the source ones. If the last mapping overshoots n, buf differs from lv and
      // nothing is replaced.
      while (w < c.size() && buf.size() < n) {
        buf += text::lowercase_scalar(c[w]);
        ++w;
      }
      if (buf == lv && (w == c.size() || !is_letter(c[w]))) {
        out += t;
        i = w;
        continue;
      }
    }
    out.push_back(c[i]);
    ++i;
  }
  return out;
}

std::u32string fuzzy_replace(const std::u32string& c, const std::u32string& t) {
  const std::size_t k = t.size();
  // A six-letter term tolerates one edit, a seven-letter term two.
  const std::size_t limit = k < 7 ? 1 : 2;
  const std::u32string lt = lowercase_word(t);
  std::u32string out;
  out.reserve(c.size());
  std::size_t i = 0;
  while (i < c.size()) {
    if (!is_letter(c[i])) {
      out.push_back(c[i]);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < c.size() && (is_letter(c[j]) || is_word_joiner(c[j]))) ++j;
    const std::u32string_view word(c.data() + i, j - i);
    const std::size_t len = word.size();
    bool replace = false;
    // The length gap is a cheap test that spares most of the distance work. Subtracting the
    // smaller from the larger keeps the unsigned result from wrapping.
    if ((len > k ? len - k : k - len) <= limit) {
      const std::u32string lw = lowercase_word(word);
      if (!lw.empty() && !lt.empty() && lw.front() == lt.front()) {
        const std::size_t d = levenshtein(lw, lt);
        // Distance 0 means the word differs from the term in case at most, and it then stays as
        // written.
        replace = d >= 1 && d <= limit;
      }
    }
    if (replace) out += t;
    else out += word;
    i = j;
  }
  return out;
}

}  // namespace

std::u32string collect_chars(std::string_view s) { return text::to_scalars(s); }

std::u32string lowercase_word(std::u32string_view word) {
  std::u32string out;
  out.reserve(word.size());
  for (char32_t c : word) out += text::lowercase_scalar(c);
  return out;
}

std::u32string lowercase_chars(std::string_view s) { return lowercase_word(collect_chars(s)); }

// Keeps a single row of the distance table, with diag saving the value that the previous step
// overwrote. For "cat" against "cut" the row goes from 0 1 2 3 through 1 0 1 2 and 2 1 1 2 to 3 2
// 2 1, so the distance is 1.
std::size_t levenshtein(std::u32string_view a, std::u32string_view b) {
  if (a == b) return 0;
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];  // the cell above-left
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({above + 1, row[j - 1] + 1, diag + cost});
      diag = above;
    }
  }
  return row[b.size()];
}

std::string apply_vocabulary(std::string_view input, const std::vector<VocabularyTerm>& terms) {
  if (terms.empty()) return std::string(input);
  const std::u32string original = collect_chars(input);
  std::u32string work = original;
  for (const auto& term : terms) {
    const std::u32string t = collect_chars(text::trim(term.term));
    if (t.empty()) continue;
    const std::u32string lt = lowercase_word(t);
    for (const auto& variant : term.variants) {
      const std::string_view v = text::trim(variant);
      if (v.empty()) continue;
      const std::u32string lv = lowercase_chars(v);
      // A variant that equals the term apart from case is skipped, so it does not force the term's
      // capitals on the text.
      if (lv == lt) continue;
      work = replace_variant(work, lv, t);
    }
    // The length counts characters after trimming. In terms of three or fewer, one edit would
    // already reach many unrelated words.
    if (term.fuzzy && t.size() >= 4) {
      work = fuzzy_replace(work, t);
    }
  }
  // Untouched text goes back byte for byte (even ill-formed UTF-8).
  if (work == original) return std::string(input);
  return text::from_scalars(work);
}

std::optional<VocabularyTerm> vocabulary_term_from_value(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto term = value.find("term");
  if (term == value.end() || !term->is_string()) return std::nullopt;
  VocabularyTerm out;
  out.term = term->get<std::string>();
  const auto variants = value.find("variants");
  if (variants != value.end() && variants->is_array())
    for (const auto& v : *variants)
      if (v.is_string()) out.variants.push_back(v.get<std::string>());
  const auto fuzzy = value.find("fuzzy");
  // A missing or non-boolean "fuzzy" counts as true, the same as the struct's default.
  out.fuzzy = fuzzy != value.end() && fuzzy->is_boolean() ? fuzzy->get<bool>() : true;
  return out;
}

nlohmann::ordered_json vocabulary_term_to_value(const VocabularyTerm& term) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["term"] = term.term;
  out["variants"] = term.variants;
  out["fuzzy"] = term.fuzzy;
  return out;
}

}  // namespace talvio
