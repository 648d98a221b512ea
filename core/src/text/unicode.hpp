// Unicode character properties and the white-space operations built on them.
//
// "White space" throughout the program means exactly the 25 code points with
// the Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. It is not
// `isspace`: U+200B (zero width space) and U+FEFF are not white space.
//
// Inputs are UTF-8; ill-formed bytes are treated as U+FFFD (not white space,
// not alphabetic) and are kept as they are by the trimming functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvio::text {

// The White_Space property (exactly the 25 code points above).
bool is_white_space(char32_t c);

// `s` without white space at either end (a view into `s`).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// True when `s` is empty or holds only white space.
bool is_blank(std::string_view s);

// The maximal runs of non-white-space characters, in order (views into `s`).
std::vector<std::string_view> split_words(std::string_view s);

// The Unicode Alphabetic property (through ICU).
bool is_alphabetic(char32_t c);

// The full lowercase mapping of one code point on its own, without language
// or context rules; it may be more than one code point (U+0130 gives
// U+0069 U+0307, a capital sigma always gives U+03C3).
std::u32string lowercase_scalar(char32_t c);

// The text with every character replaced by its full lowercase mapping taken
// on its own (as `lowercase_scalar`); ill-formed bytes become U+FFFD.
std::string to_lower(std::string_view s);

}  // namespace talvio::text
