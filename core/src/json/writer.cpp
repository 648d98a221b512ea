/*
 * Builds JSON text by appending to one string, in compact or pretty style. Value calls first go
 * through before_value, which places the comma and indentation by looking at a stack of open
 * containers and their element counts. In an object, key() does that work instead and sets a flag,
 * so the value after it adds no separator. Callers must pair begin and end calls and give each key
 * one value; only asserts check this, so builds with NDEBUG do not. write_dom replays a parsed
 * tree through the same calls, so both routes share one format.
 */
#include "json/writer.hpp"

#include <cassert>
#include <charconv>
#include <cmath>

#include "text/utf8.hpp"

namespace talvio::json {

namespace {

// Shortest round-trip digits at the value's own width, made to look like a
// floating-point number ("3" becomes "3.0").
template <class F>
std::string format_float(F v) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(v)) return "null";
  // The shortest form of a double needs at most 24 characters, so to_chars cannot run out of room
  // here.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // An exponent already marks a float, so "1e+20" stays as it is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string format_f64(double v) { return format_float(v); }
// Widening to double first would turn 0.1f into 0.10000000149011612 instead of 0.1.
std::string format_f32(float v) { return format_float(v); }

void append_string_literal(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const text::Utf8Step step = text::decode_utf8_at(s, i);
      if (step.valid) {
        out.append(s.substr(i, step.length));
      } else {
        // Malformed bytes become the replacement character, which keeps the output valid UTF-8.
        text::append_utf8(out, text::kReplacementChar);
      }
      i += step.length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void Writer::newline_indent(std::size_t level) {
  out_.push_back('\n');
  out_.append(level * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no siblings, so it gets no separator.
  if (levels_.empty()) return;
  Level& l = levels_.back();
  if (l.count > 0) out_.push_back(',');
  if (style_ == Style::pretty) newline_indent(levels_.size());
  ++l.count;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::write_int(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::write_uint(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::number(double v) {
  before_value();
  out_ += format_f64(v);
}

void Writer::number(float v) {
  before_value();
  out_ += format_f32(v);
}

void Writer::string(std::string_view v) {
  before_value();
  append_string_literal(out_, v);
}

void Writer::begin_object() {
  // This must precede the push, so that the new object is counted in its parent and not in itself.
  before_value();
  out_.push_back('{');
  levels_.push_back({false, 0});
}

void Writer::key(std::string_view k) {
  assert(!levels_.empty() && !levels_.back().array && !after_key_);
  Level& l = levels_.back();
  if (l.count > 0) out_.push_back(',');
  if (style_ == Style::pretty) newline_indent(levels_.size());
  ++l.count;
  append_string_literal(out_, k);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  assert(!levels_.empty() && !levels_.back().array && !after_key_);
  const Level l = levels_.back();
  levels_.pop_back();
  // After the pop the size is the parent's depth, which lines the brace up with the line that
  // opened it. An empty object stays "{}".
  if (style_ == Style::pretty && l.count > 0) newline_indent(levels_.size());
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({true, 0});
}

void Writer::end_array() {
  assert(!levels_.empty() && levels_.back().array);
  const Level l = levels_.back();
  levels_.pop_back();
  if (style_ == Style::pretty && l.count > 0) newline_indent(levels_.size());
  out_.push_back(']');
}

template <class J>
void Writer::write_dom(const J& root) {
  // Iterative, so that a deeply nested value parsed elsewhere cannot
  // exhaust the stack.
  struct Frame {
    // Points into the caller's tree, which must stay unchanged during the walk.
    const J* container;
    typename J::const_iterator it;
  };
  std::vector<Frame> stack;
  auto write_one = [&](const J& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::object:
        begin_object();
        stack.push_back({&v, v.cbegin()});
        break;
      case nlohmann::json::value_t::array:
        begin_array();
        stack.push_back({&v, v.cbegin()});
        break;
      case nlohmann::json::value_t::string: string(v.template get_ref<const std::string&>()); break;
      case nlohmann::json::value_t::boolean: boolean(v.template get<bool>()); break;
      case nlohmann::json::value_t::number_integer: number(v.template get<std::int64_t>()); break;
      case nlohmann::json::value_t::number_unsigned: number(v.template get<std::uint64_t>()); break;
      case nlohmann::json::value_t::number_float: number(v.template get<double>()); break;
      // Besides null itself, binary and discarded values end up here.
      default: null(); break;
    }
  };
  // A scalar root leaves the stack empty, so the loop below never runs.
  write_one(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.container->cend()) {
      if (f.container->is_object()) {
        end_object();
      } else {
        end_array();
      }
      stack.pop_back();
      continue;
    }
    // Advancing before the child is written lets the parent resume at its next element once the
    // child's frame is popped.
    const auto it = f.it++;
    if (f.container->is_object()) key(it.key());
    write_one(*it);  // may push and invalidate f
  }
}

void Writer::value(const nlohmann::ordered_json& v) { write_dom(v); }
void Writer::value(const nlohmann::json& v) { write_dom(v); }

std::string dump(const nlohmann::ordered_json& v, Style style) {
  Writer w(style);
  w.value(v);
  return w.take();
}

std::string dump(const nlohmann::json& v, Style style) {
  Writer w(style);
  w.value(v);
  return w.take();
}

}  // namespace talvio::json
