#include "speech_parts.hpp"

#include <algorithm>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace talvio {

namespace {

using Fits = std::function<bool(std::string_view)>;

constexpr std::size_t kMaxCutCandidates = 10000;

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

std::vector<std::string> sentences_of(std::string_view paragraph) {
  std::u32string chars = text::to_scalars(paragraph);
  std::vector<std::string> out;
  std::size_t start = 0;
  auto take = [&](std::size_t end) {  // [start, end)
    std::string s = text::from_scalars(std::u32string_view(chars).substr(start, end - start));
    std::string_view trimmed = text::trim(s);
    if (!trimmed.empty()) out.emplace_back(trimmed);
    start = end;
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    bool ends = ends_always(c) || (ends_with_space_after(c) && i + 1 < chars.size() && text::is_white_space(chars[i + 1]));
    if (ends) take(i + 1);
  }
  if (start < chars.size()) take(chars.size());
  return out;
}

// Cuts a word into pieces that fit, each found by bisection over its
// prefixes; a piece is at least one character so the cut always advances.
std::vector<std::string> cut_word(std::string_view word, const Fits& fits) {
  std::vector<std::string> pieces;
  std::string_view rest = word;
  while (!rest.empty()) {
    // Byte ends of the prefixes of 1..m characters.
    std::vector<std::size_t> ends;
    std::size_t pos = 0;
    while (pos < rest.size() && ends.size() < kMaxCutCandidates) {
      pos += text::decode_utf8_at(rest, pos).length;
      ends.push_back(pos);
    }
    std::size_t low = 0;
    std::size_t high = ends.size() - 1;
    while (low < high) {
      std::size_t mid = low + (high - low + 1) / 2;
      if (fits(rest.substr(0, ends[mid]))) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    pieces.emplace_back(rest.substr(0, ends[low]));
    rest.remove_prefix(ends[low]);
  }
  return pieces;
}

std::vector<std::string> chunks_of(const std::string& sentence, const Fits& fits) {
  if (fits(sentence)) return {sentence};
  std::vector<std::string> out;
  std::string current;
  for (std::string_view word : text::split_words(sentence)) {
    std::string candidate = current.empty() ? std::string(word) : current + " " + std::string(word);
    if (fits(candidate)) {
      current = std::move(candidate);
      continue;
    }
    if (!current.empty()) out.push_back(std::move(current));
    current.clear();
    std::vector<std::string> pieces = cut_word(word, fits);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) out.push_back(std::move(pieces[i]));
    current = std::move(pieces.back());
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Greedy packing shared by the sentence chunks and the paragraph pieces.
class Packer {
 public:
  Packer(std::string_view join, const Fits& fits, std::vector<std::string>& out) : join_(join), fits_(fits), out_(out) {}
  void add(std::string piece) {
    std::string candidate = acc_.empty() ? piece : acc_ + std::string(join_) + piece;
    if (fits_(candidate)) {
      acc_ = std::move(candidate);
      return;
    }
    if (!acc_.empty()) out_.push_back(std::move(acc_));
    acc_ = std::move(piece);
  }
  void finish() {
    if (!acc_.empty()) out_.push_back(std::move(acc_));
    acc_.clear();
  }

 private:
  std::string_view join_;
  const Fits& fits_;
  std::vector<std::string>& out_;
  std::string acc_;
};

}  // namespace

bool part_fits(const PartLimits& limits, std::string_view text) {
  if (limits.max_bytes && text.size() > *limits.max_bytes) return false;
  return text::scalar_count(text) <= limits.max_chars;
}

std::vector<std::string> split_speech_parts(std::string_view text, const Fits& fits) {
  std::vector<std::string> parts;
  Packer whole("\n\n", fits, parts);
  for (std::string_view paragraph : paragraphs_of(text)) {
    std::string p(paragraph);
    if (fits(p)) {
      whole.add(std::move(p));
      continue;
    }
    std::vector<std::string> chunks;
    for (const std::string& sentence : sentences_of(paragraph)) {
      for (std::string& chunk : chunks_of(sentence, fits)) chunks.push_back(std::move(chunk));
    }
    std::vector<std::string> pieces;
    Packer packer(" ", fits, pieces);
    for (std::string& chunk : chunks) packer.add(std::move(chunk));
    packer.finish();
    for (std::string& piece : pieces) whole.add(std::move(piece));
  }
  whole.finish();
  return parts;
}

}  // namespace talvio
