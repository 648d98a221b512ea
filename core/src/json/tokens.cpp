#include "json/tokens.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include "text/utf8.hpp"

namespace talvio::json::detail {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
std::uint32_t hex_value(char c) {
  if (is_digit(c)) return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  return static_cast<std::uint32_t>(c - 'A' + 10);
}

// Collects nlohmann's SAX events as tokens. It also follows the grammar
// state, so that on a syntax error it can say in our own words what was
// expected and where, instead of passing nlohmann's texts on.
class Collector {
 public:
  using json = nlohmann::json;

  Collector(std::string_view src, TokenList& out) : src_(src), out_(out) {}

  bool null() { return scalar(TokenKind::Null, start() + 4); }
  bool boolean(bool v) {
    Token& t = push(TokenKind::Bool, start() + (v ? 4 : 5));
    t.boolean = v;
    return value_done();
  }
  bool number_integer(json::number_integer_t v) {
    Token& t = push(TokenKind::Int, number_end(start()));
    if (v == 0) {
      // "-0": keep the sign, as a floating-point zero (it is no integer
      // of any unsigned type, and f64 readers get -0.0).
      t.kind = TokenKind::Float;
      t.number = -0.0;
    } else {
      t.integer = v;
    }
    return value_done();
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Token& t = push(TokenKind::UInt, number_end(start()));
    t.unsigned_integer = v;
    return value_done();
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    Token& t = push(TokenKind::Float, number_end(start()));
    t.number = v;
    return value_done();
  }
  bool string(json::string_t& v) {
    Token& t = push(TokenKind::String, string_end(start()));
    t.text = std::move(v);
    return value_done();
  }
  bool binary(json::binary_t&) { return false; }  // not produced for JSON text
  bool start_object(std::size_t) {
    push(TokenKind::BeginObject, start() + 1);
    stack_.push_back(false);
    state_ = State::ObjFirst;
    return true;
  }
  bool key(json::string_t& v) {
    Token& t = push(TokenKind::Key, string_end(start()));
    t.text = std::move(v);
    state_ = State::AfterKey;
    return true;
  }
  bool end_object() {
    push(TokenKind::EndObject, start() + 1);
    stack_.pop_back();
    return value_done();
  }
  bool start_array(std::size_t) {
    push(TokenKind::BeginArray, start() + 1);
    stack_.push_back(true);
    state_ = State::ArrFirst;
    return true;
  }
  bool end_array() {
    push(TokenKind::EndArray, start() + 1);
    stack_.pop_back();
    return value_done();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    diagnose(position);
    return false;
  }

  // nlohmann takes a NUL byte for the end of the input, so it accepts a
  // value followed by one; JSON allows nothing but white space there.
  void finish() {
    if (state_ != State::Done) return;
    const std::size_t p = skip_ws(cursor_);
    if (p < src_.size()) at("trailing characters", p);
  }

  // Used for input rejected before nlohmann sees it.
  void fail(std::string problem, std::size_t consumed) {
    Token& t = push(TokenKind::Error, consumed);
    t.text = std::move(problem);
  }

 private:
  enum class State { TopValue, ObjFirst, AfterKey, ObjAfterValue, ArrFirst, ArrAfterValue, Done };

  Token& push(TokenKind kind, std::size_t end) {
    Token& t = out_.emplace_back();
    t.kind = kind;
    t.end = end;
    cursor_ = end;
    return t;
  }
  bool scalar(TokenKind kind, std::size_t end) {
    push(kind, end);
    return value_done();
  }
  bool value_done() {
    if (stack_.empty()) {
      state_ = State::Done;
    } else {
      state_ = stack_.back() ? State::ArrAfterValue : State::ObjAfterValue;
    }
    return true;
  }

  std::size_t skip_ws(std::size_t p) const {
    while (p < src_.size() && is_ws(src_[p])) ++p;
    return p;
  }
  // Where the token just reported begins: only white space, commas and
  // colons stand between two tokens of well-formed JSON.
  std::size_t start() const {
    std::size_t p = cursor_;
    while (p < src_.size() && (is_ws(src_[p]) || src_[p] == ',' || src_[p] == ':')) ++p;
    return p;
  }
  // The end of a number nlohmann accepted, by the JSON grammar: a number
  // may be followed directly by characters that begin the next (bad) token,
  // as in "1.5-2".
  std::size_t number_end(std::size_t p) const {
    const std::size_t n = src_.size();
    auto digits = [&] {
      while (p < n && is_digit(src_[p])) ++p;
    };
    if (p < n && src_[p] == '-') ++p;
    if (p < n && src_[p] == '0') {
      ++p;
    } else {
      digits();
    }
    if (p + 1 < n && src_[p] == '.' && is_digit(src_[p + 1])) {
      ++p;
      digits();
    }
    if (p < n && (src_[p] == 'e' || src_[p] == 'E')) {
      std::size_t q = p + 1;
      if (q < n && (src_[q] == '+' || src_[q] == '-')) ++q;
      if (q < n && is_digit(src_[q])) {
        p = q;
        digits();
      }
    }
    return p;
  }
  std::size_t string_end(std::size_t p) const {
    ++p;  // opening quote
    while (p < src_.size() && src_[p] != '"') p += (src_[p] == '\\') ? 2 : 1;
    return p + 1;
  }

  // ---- syntax error diagnosis -------------------------------------------
  // The problem lies in the first token after the last one reported; walk
  // to it from the grammar state and name it.

  void at(const char* problem, std::size_t offset) { fail(problem, offset + 1); }
  void eof(const char* problem) { fail(problem, src_.size()); }

  void diagnose(std::size_t nlohmann_position) {
    const std::size_t n = src_.size();
    std::size_t p = skip_ws(cursor_);
    switch (state_) {
      case State::Done:
        if (p < n) return at("trailing characters", p);
        break;
      case State::TopValue:
        if (p == n) return eof("EOF while parsing a value");
        return value_problem(p);
      case State::AfterKey:
        if (p == n) return eof("EOF while parsing an object");
        if (src_[p] != ':') return at("expected `:`", p);
        p = skip_ws(p + 1);
        if (p == n) return eof("EOF while parsing a value");
        return value_problem(p);
      case State::ObjFirst:
        if (p == n) return eof("EOF while parsing an object");
        if (src_[p] != '"') return at("key must be a string", p);
        return string_problem(p);
      case State::ObjAfterValue:
        if (p == n) return eof("EOF while parsing an object");
        if (src_[p] != ',') return at("expected `,` or `}`", p);
        p = skip_ws(p + 1);
        if (p == n) return eof("EOF while parsing a value");
        if (src_[p] == '}') return at("trailing comma", p);
        if (src_[p] != '"') return at("key must be a string", p);
        return string_problem(p);
      case State::ArrFirst:
        if (p == n) return eof("EOF while parsing a list");
        return value_problem(p);
      case State::ArrAfterValue:
        if (p == n) return eof("EOF while parsing a list");
        if (src_[p] != ',') return at("expected `,` or `]`", p);
        p = skip_ws(p + 1);
        if (p == n) return eof("EOF while parsing a value");
        if (src_[p] == ']') return at("trailing comma", p);
        return value_problem(p);
    }
    // Not expected to happen: nlohmann refused something our walk finds
    // well-formed. Report it at nlohmann's position rather than hide it.
    fail("expected value", nlohmann_position);
  }

  void value_problem(std::size_t p) {
    const char c = src_[p];
    if (c == '"') return string_problem(p);
    if (c == '-' || is_digit(c)) return number_problem(p);
    if (c == 't' || c == 'f' || c == 'n') return literal_problem(p);
    at("expected value", p);
  }

  void literal_problem(std::size_t p) {
    const std::string_view lit = src_[p] == 't' ? "true" : src_[p] == 'f' ? "false" : "null";
    for (std::size_t i = 0; i < lit.size(); ++i) {
      if (p + i == src_.size()) return eof("EOF while parsing a value");
      if (src_[p + i] != lit[i]) return at("expected ident", p + i);
    }
    at("expected value", p);
  }

  void number_problem(std::size_t p) {
    const std::size_t n = src_.size();
    std::size_t i = p;
    if (src_[i] == '-') ++i;
    if (i == n) return eof("EOF while parsing a value");
    if (src_[i] == '0') {
      ++i;
    } else if (is_digit(src_[i])) {
      while (i < n && is_digit(src_[i])) ++i;
    } else {
      return at("invalid number", i);
    }
    if (i < n && src_[i] == '.') {
      ++i;
      if (i == n) return eof("EOF while parsing a value");
      if (!is_digit(src_[i])) return at("invalid number", i);
      while (i < n && is_digit(src_[i])) ++i;
    }
    if (i < n && (src_[i] == 'e' || src_[i] == 'E')) {
      ++i;
      if (i < n && (src_[i] == '+' || src_[i] == '-')) ++i;
      if (i == n) return eof("EOF while parsing a value");
      if (!is_digit(src_[i])) return at("invalid number", i);
      while (i < n && is_digit(src_[i])) ++i;
    }
    // Well-formed, so nlohmann refused its size (a float beyond f64).
    fail("number out of range", i);
  }

  void string_problem(std::size_t p) {
    const std::size_t n = src_.size();
    std::size_t i = p + 1;
    while (true) {
      if (i >= n) return eof("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(src_[i]);
      if (c == '"') break;
      if (c < 0x20) return at("control character (\\u0000-\\u001F) found while parsing a string", i);
      if (c == '\\') {
        ++i;
        if (i == n) return eof("EOF while parsing a string");
        const char e = src_[i];
        if (e == 'u') {
          std::uint32_t cp = 0;
          for (int k = 1; k <= 4; ++k) {
            if (i + k >= n) return eof("EOF while parsing a string");
            if (!is_hex(src_[i + k])) return at("invalid escape", i + k);
            cp = cp * 16 + hex_value(src_[i + k]);
          }
          i += 5;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return at("lone trailing surrogate in hex escape", i - 1);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i >= n) return eof("EOF while parsing a string");
            if (src_[i] != '\\') return at("lone leading surrogate in hex escape", i);
            if (i + 1 >= n) return eof("EOF while parsing a string");
            if (src_[i + 1] != 'u') return at("lone leading surrogate in hex escape", i + 1);
            std::uint32_t lo = 0;
            for (int k = 2; k <= 5; ++k) {
              if (i + k >= n) return eof("EOF while parsing a string");
              if (!is_hex(src_[i + k])) return at("invalid escape", i + k);
              lo = lo * 16 + hex_value(src_[i + k]);
            }
            if (lo < 0xDC00 || lo > 0xDFFF) return at("lone leading surrogate in hex escape", i + 5);
            i += 6;
          }
          continue;
        }
        if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          ++i;
          continue;
        }
        return at("invalid escape", i);
      }
      if (c >= 0x80) {
        const text::Utf8Step step = text::decode_utf8_at(src_, i);
        if (!step.valid) return at("invalid unicode code point", i);
        i += step.length;
        continue;
      }
      ++i;
    }
    fail("expected value", i + 1);
  }

  std::string_view src_;
  TokenList& out_;
  std::vector<bool> stack_;  // true: array
  State state_ = State::TopValue;
  std::size_t cursor_ = 0;   // end of the last token
};

// A piece of a string value read as U+FFFD: its offset and length.
struct Replaced {
  std::size_t at;
  std::size_t length;
};

bool hex4_at(std::string_view s, std::size_t at, std::uint32_t& value) {
  if (at + 4 > s.size()) return false;
  for (std::size_t k = 0; k < 4; ++k) {
    if (!is_hex(s[at + k])) return false;
    value = value * 16 + hex_value(s[at + k]);
  }
  return true;
}

// Eight bytes at a time: true when none of them is a quote, a backslash,
// a control character or a non-ASCII byte.
bool plain_word(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  const bool control = ((w - ones * 0x20) & ~w & highs) != 0;
  return !control && (w & highs) == 0 && !has_zero(w ^ (ones * '"')) && !has_zero(w ^ (ones * '\\'));
}

// The string starting with the quote at p; p ends just past its closing
// quote. Plain characters and valid UTF-8 are appended a run at a time.
// With `replaced`, a lone surrogate escape or an ill-formed UTF-8 sequence
// is read as U+FFFD and noted there; without it, it ends the scan (false),
// as does anything else that is no well-formed string.
bool scan_string(std::string_view s, std::size_t& p, std::string& out, std::vector<Replaced>* replaced) {
  const std::size_t n = s.size();
  std::size_t i = p + 1;
  auto replace = [&](std::size_t at, std::size_t length) {
    text::append_utf8(out, text::kReplacementChar);
    replaced->push_back({at, length});
  };
  while (true) {
    std::size_t run = i;
    while (true) {
      while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (!plain_word(w)) break;
        i += 8;
      }
      if (i >= n) break;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        const text::Utf8Step step = text::decode_utf8_at(s, i);
        if (!step.valid) {
          if (replaced == nullptr) return false;
          out.append(s.data() + run, i - run);
          replace(i, step.length);
          i += step.length;
          run = i;
          continue;
        }
        i += step.length;
      } else if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
      } else {
        break;
      }
    }
    out.append(s.data() + run, i - run);
    if (i >= n) return false;
    const char c = s[i];
    if (c == '"') {
      p = i + 1;
      return true;
    }
    if (c != '\\' || ++i >= n) return false;
    switch (s[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const std::size_t escape = i - 1;
        std::uint32_t cp = 0;
        if (!hex4_at(s, i + 1, cp)) return false;
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t lo = 0;
          if (i + 2 < n && s[i + 1] == '\\' && s[i + 2] == 'u' && hex4_at(s, i + 3, lo) && lo >= 0xDC00 &&
              lo <= 0xDFFF) {
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (replaced == nullptr) {
            return false;
          } else {
            // What follows is read on its own (a second high escape, a
            // lone low one, or an escape that is no escape at all).
            replace(escape, 6);
            break;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          if (replaced == nullptr) return false;
          replace(escape, 6);
          break;
        }
        text::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: return false;
    }
    ++i;
  }
}

// A scanner for well-formed JSON that takes long strings in runs: nlohmann's
// lexer copies a string one character at a time (twice: once for its error
// report), which for a speech answer's 640 KB Base64 string cost more than
// the rest of the answer. It yields exactly the tokens of the SAX scan or
// gives up (run() returns false) at the first thing it does not take for
// certain; tokenize() then falls back to the SAX scan, which also words
// every error.
class FastScanner {
 public:
  FastScanner(std::string_view src, TokenList& out, TextValues values = TextValues::strict)
      : s_(src), out_(out), values_(values) {}

  bool run() {
    std::vector<bool> stack;  // true: array
    std::size_t p = skip_ws(0);
    enum class Want { Value, Key, AfterValue } want = Want::Value;
    while (true) {
      switch (want) {
        case Want::Value: {
          if (p >= s_.size()) return false;
          const char c = s_[p];
          if (c == '{' || c == '[') {
            const bool array = c == '[';
            push(array ? TokenKind::BeginArray : TokenKind::BeginObject, p + 1);
            p = skip_ws(p + 1);
            if (p < s_.size() && s_[p] == (array ? ']' : '}')) {
              push(array ? TokenKind::EndArray : TokenKind::EndObject, ++p);
              want = Want::AfterValue;
            } else {
              stack.push_back(array);
              want = array ? Want::Value : Want::Key;
            }
            continue;
          }
          if (c == '"') {
            Token& t = push(TokenKind::String, 0);
            replaced_.clear();
            if (!scan_string(s_, p, t.text, values_ == TextValues::strict ? nullptr : &replaced_)) return false;
            t.end = p;
          } else if (c == 't' || c == 'f' || c == 'n') {
            const std::string_view lit = c == 't' ? "true" : c == 'f' ? "false" : "null";
            if (s_.substr(p, lit.size()) != lit) return false;
            p += lit.size();
            Token& t = push(c == 'n' ? TokenKind::Null : TokenKind::Bool, p);
            t.boolean = c == 't';
          } else if (c == '-' || is_digit(c)) {
            if (!number_at(p)) return false;
          } else {
            return false;
          }
          want = Want::AfterValue;
          continue;
        }
        case Want::Key: {
          if (p >= s_.size() || s_[p] != '"') return false;
          Token& t = push(TokenKind::Key, 0);
          if (!scan_string(s_, p, t.text, nullptr)) return false;
          t.end = p;
          p = skip_ws(p);
          if (p >= s_.size() || s_[p] != ':') return false;
          p = skip_ws(p + 1);
          want = Want::Value;
          continue;
        }
        case Want::AfterValue: {
          p = skip_ws(p);
          if (stack.empty()) return p == s_.size();
          if (p >= s_.size()) return false;
          const bool array = stack.back();
          if (s_[p] == ',') {
            p = skip_ws(p + 1);
            want = array ? Want::Value : Want::Key;
          } else if (s_[p] == (array ? ']' : '}')) {
            push(array ? TokenKind::EndArray : TokenKind::EndObject, ++p);
            stack.pop_back();
          } else {
            return false;
          }
          continue;
        }
      }
    }
  }

 private:
  Token& push(TokenKind kind, std::size_t end) {
    Token& t = out_.emplace_back();
    t.kind = kind;
    t.end = end;
    return t;
  }

  std::size_t skip_ws(std::size_t p) const {
    while (p < s_.size() && is_ws(s_[p])) ++p;
    return p;
  }

  // A number by the JSON grammar, converted as nlohmann's lexer does: an
  // integer that fits in u64 (or i64 when negative) stays one, anything
  // else is a double. Both conversions round correctly, as strtod does.
  bool number_at(std::size_t& p) {
    const std::size_t n = s_.size();
    const std::size_t start = p;
    std::size_t i = p;
    auto digits = [&] {
      const std::size_t from = i;
      while (i < n && is_digit(s_[i])) ++i;
      return i > from;
    };
    if (s_[i] == '-') ++i;
    if (i < n && s_[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    bool integer = true;
    if (i < n && s_[i] == '.') {
      ++i;
      integer = false;
      if (!digits()) return false;
    }
    if (i < n && (s_[i] == 'e' || s_[i] == 'E')) {
      ++i;
      integer = false;
      if (i < n && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (!digits()) return false;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i;
    p = i;
    if (integer && *first == '-') {
      std::int64_t v = 0;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc{} && r.ptr == last) {
        Token& t = push(TokenKind::Int, i);
        if (v == 0) {  // "-0" keeps its sign, as in the SAX scan
          t.kind = TokenKind::Float;
          t.number = -0.0;
        } else {
          t.integer = v;
        }
        return true;
      }
    } else if (integer) {
      std::uint64_t v = 0;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc{} && r.ptr == last) {
        push(TokenKind::UInt, i).unsigned_integer = v;
        return true;
      }
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    // Out of range either way (beyond f64, or so small it rounds to zero):
    // left to the SAX scan, which reports the one and keeps the other.
    if (r.ec != std::errc{} || r.ptr != last || !std::isfinite(d)) return false;
    push(TokenKind::Float, i).number = d;
    return true;
  }

  std::string_view s_;
  TokenList& out_;
  TextValues values_;
  std::vector<Replaced> replaced_;  // of the string value scanned last
};

template <class BasicJson>
void emit(const BasicJson& root, TokenList& out) {
  // Iterative walk so that a deeply nested value cannot exhaust the stack.
  using It = typename BasicJson::const_iterator;
  struct Frame {
    const BasicJson* container;
    It it;
  };
  auto scalar = [&](const BasicJson& v) {
    Token& t = out.emplace_back();
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
      case nlohmann::json::value_t::binary:
        t.kind = TokenKind::Null;
        break;
      case nlohmann::json::value_t::boolean:
        t.kind = TokenKind::Bool;
        t.boolean = v.template get<bool>();
        break;
      case nlohmann::json::value_t::number_integer: {
        const auto i = v.template get<std::int64_t>();
        if (i >= 0) {
          t.kind = TokenKind::UInt;
          t.unsigned_integer = static_cast<std::uint64_t>(i);
        } else {
          t.kind = TokenKind::Int;
          t.integer = i;
        }
        break;
      }
      case nlohmann::json::value_t::number_unsigned:
        t.kind = TokenKind::UInt;
        t.unsigned_integer = v.template get<std::uint64_t>();
        break;
      case nlohmann::json::value_t::number_float:
        t.kind = TokenKind::Float;
        t.number = v.template get<double>();
        break;
      case nlohmann::json::value_t::string:
        t.kind = TokenKind::String;
        t.text = v.template get_ref<const std::string&>();
        break;
      default:
        break;
    }
  };
  std::vector<Frame> stack;
  auto open = [&](const BasicJson& v) {
    if (v.is_object() || v.is_array()) {
      out.emplace_back().kind = v.is_object() ? TokenKind::BeginObject : TokenKind::BeginArray;
      stack.push_back({&v, v.cbegin()});
    } else {
      scalar(v);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.container->cend()) {
      out.emplace_back().kind = f.container->is_object() ? TokenKind::EndObject : TokenKind::EndArray;
      stack.pop_back();
      continue;
    }
    const It it = f.it++;
    if (f.container->is_object()) {
      Token& k = out.emplace_back();
      k.kind = TokenKind::Key;
      k.text = it.key();
    }
    open(*it);  // may invalidate f
  }
}

TokenList sax_scan(std::string_view text) {
  TokenList out;
  Collector collector(text, out);
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    // nlohmann would skip a byte-order mark silently; JSON text has none.
    collector.fail("expected value", 1);
    return out;
  }
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &collector,
                                                nlohmann::json::input_format_t::json,
                                                /*strict=*/true, /*ignore_comments=*/false);
  if (parsed) collector.finish();
  return out;
}

// For the thorough scan of a text whose string values are read with what
// is ill-formed in them as U+FFFD: nlohmann's parser refuses such pieces,
// so each one in a string value is first overwritten with as many '?'
// (valid in any string, and of the same length, so that every position and
// every other token stays as it was), and each such string's own reading
// goes back into its token afterwards. Values are told from keys by the
// grammar: up to the first syntax error, where the scan stops, the text is
// well-formed, and a string there is a key when it follows '{' or an
// object's ','.
struct Patched {
  std::string text;
  // The reading of each string value that held such a piece, by the offset
  // just past its closing quote (its token's end).
  std::unordered_map<std::size_t, std::string> values;
};

Patched patch_ill_formed_values(std::string_view s) {
  Patched out{std::string(s), {}};
  std::vector<bool> stack;  // true: array
  bool key_next = false;
  std::size_t p = 0;
  while (p < s.size()) {
    const char c = s[p];
    if (c == '"') {
      const bool key = key_next;
      std::string text;
      std::vector<Replaced> replaced;
      std::size_t end = p;
      const bool whole = scan_string(s, end, text, key ? nullptr : &replaced);
      for (const auto& r : replaced) out.text.replace(r.at, r.length, r.length, '?');
      // The text's first problem lies here, or sooner.
      if (!whole) break;
      if (!replaced.empty()) out.values.emplace(end, std::move(text));
      key_next = false;
      p = end;
      continue;
    }
    switch (c) {
      case '{':
        stack.push_back(false);
        key_next = true;
        break;
      case '[':
        stack.push_back(true);
        key_next = false;
        break;
      case '}':
      case ']':
        if (!stack.empty()) stack.pop_back();
        key_next = false;
        break;
      case ',': key_next = !stack.empty() && !stack.back(); break;
      default:
        if (!is_ws(c)) key_next = false;
        break;
    }
    ++p;
  }
  return out;
}

}  // namespace

TokenList tokenize_with_sax(std::string_view text, TextValues values) {
  if (values == TextValues::strict) return sax_scan(text);
  Patched patched = patch_ill_formed_values(text);
  TokenList out = sax_scan(patched.text);
  if (patched.values.empty()) return out;
  for (Token& t : out) {
    if (t.kind != TokenKind::String) continue;
    if (auto found = patched.values.find(t.end); found != patched.values.end()) t.text = std::move(found->second);
  }
  return out;
}

TokenList tokenize(std::string_view text, TextValues values) {
  TokenList out;
  if (FastScanner(text, out, values).run()) return out;
  // Anything the fast scan does not take for certain (a syntax error, a
  // number beyond f64, a NUL after the value...) is scanned again the
  // thorough way, so that errors keep their exact text and position.
  out.clear();
  return tokenize_with_sax(text, values);
}

TokenList tokens_of(const nlohmann::json& value) {
  TokenList out;
  emit(value, out);
  return out;
}

TokenList tokens_of(const nlohmann::ordered_json& value) {
  TokenList out;
  emit(value, out);
  return out;
}

}  // namespace talvio::json::detail
