// Splitting a text to be read aloud into speech parts a text-to-speech
// service accepts: whole paragraphs where they fit, else sentences, else
// words, and only a word that alone is too long is cut. Neighbours are
// packed greedily while the joined text still fits. Pure functions.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvio {

// The size limit of one speech part of one service.
struct PartLimits {
  std::size_t max_chars = 0;               // Unicode scalar values
  std::optional<std::size_t> max_bytes;    // of the UTF-8 form, when limited
};

// Both bounds are inclusive.
bool part_fits(const PartLimits& limits, std::string_view text);

// The predicate must be monotone (every prefix of a fitting text fits) for
// the cutting of over-long words to find the longest fitting prefix.
std::vector<std::string> split_speech_parts(std::string_view text,
                                            const std::function<bool(std::string_view)>& fits);

// The same split with `part_fits` of `limits` as the predicate, judging each
// joined candidate from the lengths of its pieces instead of building it:
// the same parts, in time linear in the text whatever the limit.
std::vector<std::string> split_speech_parts(std::string_view text, const PartLimits& limits);

}  // namespace talvio
