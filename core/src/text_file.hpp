// Reading a text, Markdown or HTML file for read-aloud: the extension
// decides the conversion, the size is limited to 4 MiB, and the encoding is
// found from a UTF-16 byte-order mark, valid UTF-8, or else Windows-1252.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "tts/speech_error.hpp"
#include "util/result.hpp"

namespace talvio {

inline constexpr std::size_t TEXT_FILE_MAX_BYTES = 4194304;

// The extensions offered by the file dialog, in its order.
inline constexpr std::string_view TEXT_FILE_EXTENSIONS[] = {"txt", "md", "markdown", "html", "htm"};

Result<std::string, TextFileError> read_text_file(const std::filesystem::path& path);

// Strict decoding of UTF-16 code units; an unpaired surrogate fails. A last
// odd byte is ignored.
Result<std::string, Unit> decode_utf16_le(std::string_view bytes);
Result<std::string, Unit> decode_utf16_be(std::string_view bytes);
// Every byte one Windows-1252 character; never fails.
std::string decode_windows_1252(std::string_view bytes);

// The decoding and conversion of the file's bytes by lower-cased extension.
Result<std::string, TextFileError> speech_text_of(std::string_view bytes, std::string_view extension);

}  // namespace talvio
