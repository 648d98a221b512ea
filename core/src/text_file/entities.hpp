// Turning plain text, Markdown and HTML into speech text: markup a voice
// would read out is removed, structure that matters when listening becomes
// paragraph breaks, and white space is normalised. None of these fails;
// whatever is not recognised passes through as text.
#pragma once

#include <string>
#include <string_view>

namespace talvio {

// Words of each line joined by one space; runs of blank lines become one
// empty line; nothing blank at either end.
std::string normalize_plain_text(std::string_view text);

std::string markdown_to_text(std::string_view text);
// Links and images to their text, "**", "__", "*" and backquotes removed.
std::string strip_markdown_inline(std::string_view line);
// Every occurrence of `pattern`, searched left to right without overlap, removed.
std::string remove_all(std::string_view text, std::string_view pattern);

std::string html_to_text(std::string_view text);
// Numeric references and a fixed set of 50 named ones; anything else stays.
std::string decode_html_entities(std::string_view text);

// The character a byte 0x80..0x9F stands for in Windows-1252 (the five
// bytes without a character there stand for the C1 control of that value).
char32_t windows_1252_high(unsigned char byte);

}  // namespace talvio
