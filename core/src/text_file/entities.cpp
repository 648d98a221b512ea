/*
 * Converts plain text, Markdown and HTML into paragraphs fit for reading aloud. The Markdown and
 * HTML converters strip their markup and put line feeds where a break belongs, without counting
 * them, then pass the result to normalize_plain_text, which collapses blanks and surplus empty
 * lines. HTML also goes through entity decoding between those two steps. The Windows-1252 table
 * serves both the byte decoder and numeric character references.
 */
#include "text_file/entities.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <cstdint>
#include <vector>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace talvio {

namespace {

// Indexed by byte minus 0x80. The five bytes without an assigned character (0x81, 0x8D, 0x8F,
// 0x90, 0x9D) map to the control code of the same value.
constexpr std::array<char32_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

struct Named {
  std::string_view name;
  std::string_view text;
};

// Names are matched with case, since "auml" and "Auml" are different letters. A soft hyphen
// becomes nothing and a non-breaking space becomes a plain one.
constexpr Named kNamed[] = {
    {"lt", "<"},          {"gt", ">"},          {"amp", "&"},         {"reg", "\u00AE"},    {"deg", "\u00B0"},
    {"shy", ""},          {"quot", "\""},       {"apos", "'"},        {"nbsp", " "},        {"auml", "\u00E4"},
    {"ouml", "\u00F6"},   {"uuml", "\u00FC"},   {"Auml", "\u00C4"},   {"Ouml", "\u00D6"},   {"Uuml", "\u00DC"},
    {"euro", "\u20AC"},   {"copy", "\u00A9"},   {"bull", "\u2022"},   {"szlig", "\u00DF"},  {"ndash", "\u2013"},
    {"mdash", "\u2014"},  {"bdquo", "\u201E"},  {"ldquo", "\u201C"},  {"rdquo", "\u201D"},  {"sbquo", "\u201A"},
    {"lsquo", "\u2018"},  {"rsquo", "\u2019"},  {"laquo", "\u00AB"},  {"raquo", "\u00BB"},  {"iexcl", "\u00A1"},
    {"trade", "\u2122"},  {"times", "\u00D7"},  {"hellip", "\u2026"}, {"aacute", "\u00E1"}, {"eacute", "\u00E9"},
    {"iacute", "\u00ED"}, {"oacute", "\u00F3"}, {"uacute", "\u00FA"}, {"Aacute", "\u00C1"}, {"Eacute", "\u00C9"},
    {"Iacute", "\u00CD"}, {"Oacute", "\u00D3"}, {"Uacute", "\u00DA"}, {"agrave", "\u00E0"}, {"egrave", "\u00E8"},
    {"ccedil", "\u00E7"}, {"ntilde", "\u00F1"}, {"Ntilde", "\u00D1"}, {"iquest", "\u00BF"}, {"middot", "\u00B7"}};
// Adding or removing an entry means changing this count too.
static_assert(std::size(kNamed) == 50);

// Lines split at "\n"; a "\r" before the "\n" belongs to the break; the
// empty piece after a final line feed is no line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t at = text.find('\n', start);
    if (at == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, at - start);
    // The test for an empty line must come first, as back() needs a character. "a\r\n\nb\n" gives
    // "a", "" and "b".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = at + 1;
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// True for an empty string as well, so the caller checks the length first.
bool all_of_char_or_space(std::string_view s, char c) {
  for (char x : s) {
    if (x != c && x != ' ') return false;
  }
  return true;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void append_item(std::string& out, std::string_view item) {
  // The preceding line already ended in a line feed, so this one makes an empty line and sets the
  // item off as its own paragraph.
  out += '\n';
  out += strip_markdown_inline(item);
  out += "\n\n";
}

// Tag names of HTML blocks that become paragraph breaks.
constexpr std::string_view kBlockTags[] = {
    "p",  "li", "ul", "ol", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "dt", "dd", "div", "nav",
    "pre", "main", "table", "header", "footer", "section", "article", "blockquote", "figcaption"};
// For these elements the content is dropped along with the tags.
constexpr std::string_view kSkippedTags[] = {"style", "title", "script", "template"};

bool name_in(std::string_view name, std::span<const std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

bool is_name_end(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>'; }

// The end of the tag starting at `lt` (the index of its ">"), or npos.
std::size_t tag_end(std::string_view s, std::size_t lt) {
  char last_non_space = 0;
  for (std::size_t i = lt + 1; i < s.size(); ++i) {
    char c = s[i];
    // A quote opens a value only straight after "=", blanks aside. The ">" in title="x > y" is
    // thus skipped, while a stray apostrophe elsewhere in the tag hides nothing.
    if ((c == '"' || c == '\'') && last_non_space == '=') {
      std::size_t close = s.find(c, i + 1);
      if (close == std::string_view::npos) break;
      i = close;
      last_non_space = c;
      continue;
    }
    if (c == '>') return i;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') last_non_space = c;
  }
  // With an unclosed quote, the first ">" after the tag's start is taken instead, so one bad
  // attribute does not swallow the document.
  return s.find('>', lt);
}

}  // namespace

// The byte must lie in 0x80 to 0x9F; the index is not checked here.
char32_t windows_1252_high(unsigned char byte) { return kWindows1252High[byte - 0x80]; }

std::string normalize_plain_text(std::string_view text) {
  std::string out;
  bool any = false;
  bool blank_between = false;
  for (std::string_view line : lines_of(text)) {
    auto words = text::split_words(line);
    if (words.empty()) {
      blank_between = true;
      continue;
    }
    // The separator is written only when another line with words follows, so blank lines at the
    // start or end leave no trace. "a  b\n\n\nc" becomes "a b\n\nc".
    if (any) out += blank_between ? "\n\n" : "\n";
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) out += ' ';
      out += words[i];
    }
    any = true;
    blank_between = false;
  }
  return out;
}

std::string remove_all(std::string_view text, std::string_view pattern) {
  // An empty pattern would match at `start` forever without moving on.
  if (pattern.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(pattern, start);
    if (at == std::string_view::npos) break;
    // Text is taken in one pass from left to right, so removing "__" from "a___b" leaves "a_b".
    out += text.substr(start, at - start);
    start = at + pattern.size();
  }
  out += text.substr(start);
  return out;
}

std::string strip_markdown_inline(std::string_view line) {
  std::string linked;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t open = line.find('[', pos);
    // Leaving the loop here or below loses nothing: the text from `pos` on is appended after it.
    if (open == std::string_view::npos) break;
    std::size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) break;
    if (close + 1 < line.size() && line[close + 1] == '(') {
      std::size_t paren = line.find(')', close + 2);
      if (paren == std::string_view::npos) break;
      // An image's "!" is dropped with its brackets, so "see ![logo](x.png) now" becomes "see logo
      // now". The open > pos test keeps `from` from falling before `pos`, which would make the
      // length below wrap around.
      std::size_t from = (open > pos && line[open - 1] == '!') ? open - 1 : open;
      linked += line.substr(pos, from - pos);
      linked += line.substr(open + 1, close - open - 1);
      pos = paren + 1;
    } else {
      // Brackets without a "(" right behind them are ordinary text and stay.
      linked += line.substr(pos, close + 1 - pos);
      pos = close + 1;
    }
  }
  if (pos < line.size()) linked += line.substr(pos);
  // Only doubled underscores go, so a name like snake_case keeps its own.
  std::string s = remove_all(remove_all(linked, "**"), "__");
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '*' && c != '`') out += c;
  }
  return out;
}

std::string markdown_to_text(std::string_view text) {
  std::string out;
  for (std::string_view raw : lines_of(text)) {
    std::string_view line = text::trim(raw);
    if (line.size() >= 3) {
      // Rules are recognized before list items, because "- - -" would otherwise read as a bullet.
      // For a code fence only the marker line is dropped; the lines inside are handled like any
      // others.
      if (starts_with(line, "```") || starts_with(line, "~~~") || all_of_char_or_space(line, '-') ||
          all_of_char_or_space(line, '*') || all_of_char_or_space(line, '_')) {
        out += '\n';
        continue;
      }
    }
    std::size_t quotes = 0;
    while (quotes < line.size() && line[quotes] == '>') ++quotes;
    std::string_view rest = text::trim_start(line.substr(quotes));

    std::size_t hashes = 0;
    while (hashes < rest.size() && rest[hashes] == '#') ++hashes;
    // One to six "#" must be followed by a blank or the end, so "#tag" stays text. "## Title ##"
    // yields "Title", the closing marks being cut below.
    if (hashes >= 1 && hashes <= 6 && (hashes == rest.size() || rest[hashes] == ' ')) {
      std::string_view heading = text::trim(rest.substr(hashes));
      while (!heading.empty() && heading.back() == '#') heading.remove_suffix(1);
      append_item(out, text::trim(heading));
      continue;
    }
    if (rest.size() >= 2 && (starts_with(rest, "- ") || starts_with(rest, "* ") || starts_with(rest, "+ "))) {
      // Task boxes are dropped as well: "- [x] done" is read as "done".
      std::string_view item = rest.substr(2);
      while (starts_with(item, "[ ] ")) item.remove_prefix(4);
      while (starts_with(item, "[x] ")) item.remove_prefix(4);
      append_item(out, item);
      continue;
    }
    std::size_t digits = 0;
    while (digits < rest.size() && is_ascii_digit(rest[digits])) ++digits;
    // The length test covers both lookups behind it. For "12. Milk" digits is 2 and the item
    // starts at 4, while "1984 was" has no mark after the number and stays a plain line.
    if (digits > 0 && digits + 1 < rest.size() && (rest[digits] == '.' || rest[digits] == ')') &&
        rest[digits + 1] == ' ') {
      append_item(out, rest.substr(digits + 2));
      continue;
    }
    out += strip_markdown_inline(rest);
    // A single line feed keeps neighbouring lines in one paragraph. An empty source line adds just
    // this feed, which normalization then sees as a paragraph break.
    out += '\n';
  }
  return normalize_plain_text(out);
}

std::string decode_html_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out += text.substr(pos);
      break;
    }
    // Output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
    out += text.substr(pos, amp - pos);
    pos = amp + 1;
    // The search for ";" covers 11 characters, enough for the longest name in the table and for
    // "#x10FFFF". Without one in reach, the "&" is kept as text.
    std::size_t semi = text.substr(amp + 1, 11).find(';');
    if (semi == std::string_view::npos || semi == 0) {
      out += '&';
      continue;
    }
    std::string_view body = text.substr(amp + 1, semi);
    bool replaced = false;
    if (body[0] == '#') {
      std::string_view digits = body.substr(1);
      int base = 10;
      if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
        base = 16;
        digits.remove_prefix(1);
      }
      bool valid = !digits.empty();
      std::uint64_t value = 0;
      for (char c : digits) {
        if (base == 16 ? !is_hex_digit(c) : !is_ascii_digit(c)) {
          valid = false;
          break;
        }
        // Setting bit 0x20 lower-cases a hex letter, so "F" and "f" both give 15.
        int d = is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (value > 0x10FFFF) value = 0x110000;  // stays above the range, no overflow
      }
      if (valid) {
        // Set before the value is judged, so that references to be removed are consumed too and
        // not printed as they stand.
        replaced = true;
        // References in this range are read as Windows-1252 bytes: "&#150;" is 0x96 and gives the
        // dash U+2013.
        if (value >= 0x80 && value <= 0x9F) {
          text::append_utf8(out, windows_1252_high(static_cast<unsigned char>(value)));
        } else if (value == 0 || value == 0xAD || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
          // removed
        } else {
          text::append_utf8(out, static_cast<char32_t>(value));
        }
      }
    } else {
      for (const Named& n : kNamed) {
        if (n.name == body) {
          out += n.text;
          replaced = true;
          break;
        }
      }
    }
    if (replaced) {
      // `semi` counts from the character after "&". For "&lt;" at 0 it is 2, so scanning resumes
      // at 4.
      pos = amp + 1 + semi + 1;
    } else {
      // `pos` still points just behind the "&", so the unknown name is copied as text and a later
      // reference within it is still found.
      out += '&';
    }
  }
  return out;
}

std::string html_to_text(std::string_view text) {
  // Only ASCII letters change, so the copy keeps its length and an index found in one string is
  // valid in the other.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view low(lower);
  std::string out;
  std::size_t pos = 0;
  // Entities are decoded after the tags are gone, so "&lt;b&gt;" is read as a literal "<b>".
  // Normalization comes last because decoding can add blanks and line feeds.
  auto finish = [&] { return normalize_plain_text(decode_html_entities(out)); };
  while (true) {
    std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) {
      out += text.substr(pos);
      return finish();
    }
    out += text.substr(pos, lt - pos);
    if (lt + 1 >= text.size() ||
        !(is_ascii_letter(text[lt + 1]) || text[lt + 1] == '!' || text[lt + 1] == '/' || text[lt + 1] == '?')) {
      // A "<" that cannot start a tag, as in "a < b", is text.
      out += '<';
      pos = lt + 1;
      continue;
    }
    if (starts_with(text.substr(lt), "<!--")) {
      // Starting two characters in lets "<!-->" close itself. Of the two possible endings the
      // nearer one wins, and comments are handled before tags because they may contain ">".
      std::size_t a = text.find("-->", lt + 2);
      std::size_t b = text.find("--!>", lt + 4);
      std::size_t end_a = a == std::string_view::npos ? std::string_view::npos : a + 3;
      std::size_t end_b = b == std::string_view::npos ? std::string_view::npos : b + 4;
      std::size_t end = std::min(end_a, end_b);
      // An unclosed comment drops the rest of the document; what was gathered so far is still
      // returned.
      if (end == std::string_view::npos) return finish();
      pos = end;
      continue;
    }
    std::size_t gt = tag_end(text, lt);
    if (gt == std::string_view::npos) return finish();
    bool closing = text[lt + 1] == '/';
    std::size_t name_start = lt + 1;
    while (name_start < gt && low[name_start] == '/') ++name_start;
    std::size_t name_end = name_start;
    while (name_end < gt && !is_name_end(low[name_end])) ++name_end;
    // A name such as "b" matches no list below and leaves no gap, so "wo<b>rd</b>" is read as
    // "word".
    std::string_view name = low.substr(name_start, name_end - name_start);
    pos = gt + 1;
    if (name == "br") {
      out += '\n';
    } else if (name == "td" || name == "th") {
      out += ' ';
    } else if (name_in(name, kBlockTags)) {
      // Opening and closing tags both add a break. The surplus from "</p><p>" is collapsed in
      // normalization.
      out += "\n\n";
    } else if (!closing && name_in(name, kSkippedTags)) {
      std::string needle = "</" + std::string(name);
      std::size_t search = pos;
      std::size_t match = std::string_view::npos;
      while (true) {
        std::size_t at = low.find(needle, search);
        if (at == std::string_view::npos) break;
        std::size_t after = at + needle.size();
        // The name must end here, so "</scripts>" does not close a script element and the search
        // moves on.
        if (after < low.size() && is_name_end(low[after])) {
          match = at;
          break;
        }
        search = at + 1;
      }
      // Without an end tag the rest counts as content of the skipped element and is dropped.
      if (match == std::string_view::npos) return finish();
      std::size_t close = text.find('>', match + needle.size());
      if (close == std::string_view::npos) return finish();
      pos = close + 1;
    }
  }
}

}  // namespace talvio
