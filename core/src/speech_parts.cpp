#include "speech_parts.hpp"

#include <algorithm>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace talvio {

namespace {

using Fits = std::function<bool(std::string_view)>;

constexpr std::size_t kMaxCutCandidates = 10000;

// A piece of text with its character count, so that a joined candidate can
// be measured from its pieces without being built.
struct Span {
  std::string_view text;
  std::size_t chars = 0;
};
struct Measured {
  std::string text;
  std::size_t chars = 0;
  Span span() const { return {text, chars}; }
};

Measured measured(std::string_view text) { return {std::string(text), text::scalar_count(text)}; }

// The limit tests of one split. Both answer the same questions in the same
// order; they differ only in how a joined candidate is judged.
//
// The predicate sees every candidate built in full, as it will be sent.
class PredicateFitter {
 public:
  explicit PredicateFitter(const Fits& fits) : fits_(fits) {}
  bool fits(std::string_view text, std::size_t /*chars*/) const { return fits_(text); }
  bool fits_joined(Span acc, std::string_view join, Span piece) const {
    std::string candidate;
    candidate.reserve(acc.text.size() + join.size() + piece.text.size());
    candidate += acc.text;
    candidate += join;
    candidate += piece.text;
    return fits_(candidate);
  }

 private:
  const Fits& fits_;
};

// Character and byte counts of a concatenation are the sums of its pieces',
// so a candidate costs nothing to judge and a whole split stays linear in
// the text, however large the limit.
class LimitsFitter {
 public:
  explicit LimitsFitter(const PartLimits& limits) : limits_(limits) {}
  bool fits(std::string_view text, std::size_t chars) const { return within(text.size(), chars); }
  bool fits_joined(Span acc, std::string_view join, Span piece) const {
    // Every join is ASCII: one byte per character.
    return within(acc.text.size() + join.size() + piece.text.size(), acc.chars + join.size() + piece.chars);
  }

 private:
  bool within(std::size_t bytes, std::size_t chars) const {
    if (limits_.max_bytes && bytes > *limits_.max_bytes) return false;
    return chars <= limits_.max_chars;
  }
  const PartLimits& limits_;
};

std::vector<std::string_view> paragraphs_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find("\n\n", start);
    std::string_view piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    piece = text::trim(piece);
    if (!piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  return out;
}

bool ends_with_space_after(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }
bool ends_always(char32_t c) { return c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F'; }

// `paragraph` is valid UTF-8 (the caller repairs it first).
std::vector<Measured> sentences_of(std::string_view paragraph) {
  std::vector<Measured> out;
  std::size_t start = 0;
  auto take = [&](std::size_t end) {  // bytes [start, end)
    std::string_view trimmed = text::trim(paragraph.substr(start, end - start));
    if (!trimmed.empty()) out.push_back(measured(trimmed));
    start = end;
  };
  std::size_t pos = 0;
  while (pos < paragraph.size()) {
    const text::Utf8Step step = text::decode_utf8_at(paragraph, pos);
    const std::size_t next = pos + step.length;
    const char32_t c = step.scalar;
    const bool ends = ends_always(c) || (ends_with_space_after(c) && next < paragraph.size() &&
                                         text::is_white_space(text::decode_utf8_at(paragraph, next).scalar));
    if (ends) take(next);
    pos = next;
  }
  if (start < paragraph.size()) take(paragraph.size());
  return out;
}

// Cuts a word into pieces that fit, each found by bisection over its
// prefixes of at most kMaxCutCandidates characters; a piece is at least one
// character so the cut always advances. The character ends are found once
// for the whole word, not again for every piece.
template <class Fitter>
std::vector<Measured> cut_word(std::string_view word, const Fitter& fitter) {
  std::vector<Measured> pieces;
  std::vector<std::size_t> ends;  // byte ends in `word` of the characters from `first` on
  std::size_t first = 0;
  std::size_t scanned = 0;
  std::size_t cut = 0;  // bytes of the word already cut off
  while (cut < word.size()) {
    while (ends.size() - first < kMaxCutCandidates && scanned < word.size()) {
      scanned += text::decode_utf8_at(word, scanned).length;
      ends.push_back(scanned);
    }
    auto prefix = [&](std::size_t index) { return word.substr(cut, ends[first + index] - cut); };
    std::size_t low = 0;
    std::size_t high = ends.size() - first - 1;
    while (low < high) {
      std::size_t mid = low + (high - low + 1) / 2;
      if (fitter.fits(prefix(mid), mid + 1)) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    pieces.push_back({std::string(prefix(low)), low + 1});
    cut = ends[first + low];
    first += low + 1;
    if (first >= kMaxCutCandidates && first * 2 >= ends.size()) {
      ends.erase(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(first));
      first = 0;
    }
  }
  return pieces;
}

template <class Fitter>
void add_chunks_of(Measured sentence, const Fitter& fitter, std::vector<Measured>& out) {
  if (fitter.fits(sentence.text, sentence.chars)) {
    out.push_back(std::move(sentence));
    return;
  }
  Measured current;
  for (std::string_view word : text::split_words(sentence.text)) {
    const Span w{word, text::scalar_count(word)};
    const bool fits =
        current.text.empty() ? fitter.fits(w.text, w.chars) : fitter.fits_joined(current.span(), " ", w);
    if (fits) {
      if (current.text.empty()) {
        current = {std::string(w.text), w.chars};
      } else {
        current.text += ' ';
        current.text += w.text;
        current.chars += 1 + w.chars;
      }
      continue;
    }
    if (!current.text.empty()) out.push_back(std::move(current));
    current = Measured();
    std::vector<Measured> pieces = cut_word(word, fitter);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) out.push_back(std::move(pieces[i]));
    current = std::move(pieces.back());
  }
  if (!current.text.empty()) out.push_back(std::move(current));
}

// Greedy packing shared by the sentence chunks and the paragraph pieces.
template <class Fitter>
class Packer {
 public:
  Packer(std::string_view join, const Fitter& fitter, std::vector<Measured>& out)
      : join_(join), fitter_(fitter), out_(out) {}
  void add(Measured piece) {
    const bool fits = acc_.text.empty() ? fitter_.fits(piece.text, piece.chars)
                                        : fitter_.fits_joined(acc_.span(), join_, piece.span());
    if (fits) {
      if (acc_.text.empty()) {
        acc_ = std::move(piece);
      } else {
        acc_.text += join_;
        acc_.text += piece.text;
        acc_.chars += join_.size() + piece.chars;
      }
      return;
    }
    if (!acc_.text.empty()) out_.push_back(std::move(acc_));
    acc_ = std::move(piece);
  }
  void finish() {
    if (!acc_.text.empty()) out_.push_back(std::move(acc_));
    acc_ = Measured();
  }

 private:
  std::string_view join_;
  const Fitter& fitter_;
  std::vector<Measured>& out_;
  Measured acc_;
};

template <class Fitter>
std::vector<std::string> split_with(std::string_view text, const Fitter& fitter) {
  std::vector<Measured> parts;
  Packer<Fitter> whole("\n\n", fitter, parts);
  for (std::string_view paragraph : paragraphs_of(text)) {
    Measured p = measured(paragraph);
    if (fitter.fits(p.text, p.chars)) {
      whole.add(std::move(p));
      continue;
    }
    // Ill-formed bytes of a paragraph that must be split come out as U+FFFD,
    // one per maximal ill-formed sequence, like the character counts.
    if (!text::is_valid_utf8(p.text)) p.text = text::decode_utf8_lossy(p.text);
    std::vector<Measured> chunks;
    for (Measured& sentence : sentences_of(p.text)) add_chunks_of(std::move(sentence), fitter, chunks);
    std::vector<Measured> pieces;
    Packer<Fitter> packer(" ", fitter, pieces);
    for (Measured& chunk : chunks) packer.add(std::move(chunk));
    packer.finish();
    for (Measured& piece : pieces) whole.add(std::move(piece));
  }
  whole.finish();
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (Measured& part : parts) out.push_back(std::move(part.text));
  return out;
}

}  // namespace

bool part_fits(const PartLimits& limits, std::string_view text) {
  if (limits.max_bytes && text.size() > *limits.max_bytes) return false;
  return text::scalar_count(text) <= limits.max_chars;
}

std::vector<std::string> split_speech_parts(std::string_view text, const Fits& fits) {
  return split_with(text, PredicateFitter(fits));
}

std::vector<std::string> split_speech_parts(std::string_view text, const PartLimits& limits) {
  return split_with(text, LimitsFitter(limits));
}

}  // namespace talvio
