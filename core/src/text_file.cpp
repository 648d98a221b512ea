/*
 * Turns a file on disk into plain UTF-8 text for speech. The name's extension is checked before
 * the file is opened, then the bytes are read under a size cap, decoded to UTF-8, and handed to
 * the plain-text, Markdown or HTML converter. Each stage can refuse with its own error kind, and
 * the first refusal ends the work. The decoders also stand alone for callers that already hold the
 * bytes.
 */
#include "text_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "text_file/entities.hpp"

namespace talvio {

namespace {

Result<std::string, Unit> decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  auto unit_at = [&](std::size_t i) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[2 * i]);
    auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return big_endian ? static_cast<char32_t>((a << 8) | b) : static_cast<char32_t>((b << 8) | a);
  };
  for (std::size_t i = 0; i < units; ++i) {
    char32_t u = unit_at(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units) return err(Unit{});
      char32_t low = unit_at(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return err(Unit{});
      // Each half of a pair gives ten bits: D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. The extra ++i below skips the low half.
      text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return err(Unit{});
    } else {
      text::append_utf8(out, u);
    }
  }
  return out;
}

TextFileError io_error(int code) { return {TextFileError::Kind::Io, std::strerror(code)}; }

// Reads at most `limit` + 1 bytes, so that something that is not a plain
// file (a FIFO, a device, a file still growing) can neither block on its
// size nor fill the memory: more than `limit` bytes is TooLarge.
Result<std::string, TextFileError> read_bounded(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK keeps opening a FIFO without a writer from hanging; reads of
  // a regular file ignore it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(io_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    int code = errno;
    ::close(fd);
    return err(io_error(code));
  }
  // This turns away a large regular file before the buffer is allocated. The reported size is not
  // relied on beyond that; the check after the read loop is the one that holds for other kinds of
  // file.
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return err(TextFileError{TextFileError::Kind::TooLarge, {}});
  }
  std::string bytes;
  // The one extra byte tells a file of exactly `limit` bytes, which is accepted, from a longer
  // one.
  bytes.resize(limit + 1);
  std::size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      // An interrupted read is repeated. Other errors, including EAGAIN from a non-blocking
      // descriptor with no data ready, are reported as Io.
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return err(io_error(code));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (have > limit) return err(TextFileError{TextFileError::Kind::TooLarge, {}});
  bytes.resize(have);
  return bytes;
}

}  // namespace

Result<std::string, Unit> decode_utf16_le(std::string_view bytes) { return decode_utf16(bytes, false); }
Result<std::string, Unit> decode_utf16_be(std::string_view bytes) { return decode_utf16(bytes, true); }

std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    // Outside 0x80 to 0x9F the byte value equals the code point. The range test also keeps the
    // table lookup in bounds.
    text::append_utf8(out, b >= 0x80 && b <= 0x9F ? windows_1252_high(b) : static_cast<char32_t>(b));
  }
  return out;
}

Result<std::string, TextFileError> speech_text_of(std::string_view bytes, std::string_view extension) {
  const TextFileError not_text{TextFileError::Kind::NotText, {}};
  std::string decoded;
  // The byte-order marks are tested first: 0xFF and 0xFE never occur in valid UTF-8, so such a
  // file would otherwise fall through to Windows-1252 and turn into noise.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    auto d = decode_utf16_le(bytes.substr(2));
    if (!d.ok()) return err(not_text);
    decoded = std::move(d).value();
  } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
             static_cast<unsigned char>(bytes[1]) == 0xFF) {
    auto d = decode_utf16_be(bytes.substr(2));
    if (!d.ok()) return err(not_text);
    decoded = std::move(d).value();
  } else if (text::is_valid_utf8(bytes)) {
    decoded = std::string(bytes);
  } else {
    decoded = decode_windows_1252(bytes);
  }
  // The NUL test has to follow decoding, because ordinary UTF-16 text is full of zero bytes.
  if (decoded.find('\0') != std::string::npos) return err(not_text);
  std::string_view body(decoded);
  while (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  // The comparison is exact, so the extension must arrive in lower case. Whatever is neither plain
  // text nor Markdown is treated as HTML.
  if (extension == "txt") return normalize_plain_text(body);
  if (extension == "md" || extension == "markdown") return markdown_to_text(body);
  return html_to_text(body);
}

Result<std::string, TextFileError> read_text_file(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // A leading dot alone marks a hidden name, not an extension, so ".txt" is refused.
  if (dot == std::string::npos || dot == 0) return err(TextFileError{TextFileError::Kind::NotTextFile, {}});
  // Only the extension has to be text; the rest of the name is whatever
  // bytes the file system holds.
  const std::string_view raw_extension = std::string_view(name).substr(dot + 1);
  if (!text::is_valid_utf8(raw_extension)) return err(TextFileError{TextFileError::Kind::NotTextFile, {}});
  const std::string extension = text::to_lower(raw_extension);
  bool known = false;
  for (auto e : TEXT_FILE_EXTENSIONS) known = known || extension == e;
  if (!known) return err(TextFileError{TextFileError::Kind::NotTextFile, {}});
  auto bytes = read_bounded(path, TEXT_FILE_MAX_BYTES);
  if (!bytes.ok()) return err(std::move(bytes).error());
  return speech_text_of(bytes.value(), extension);
}

}  // namespace talvio
