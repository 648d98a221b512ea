/*
 * Reads JSON by moving one cursor, next_, over tokens that the constructor makes from the whole
 * text. Callers either pull typed values and walk containers step by step, or have read_value
 * build a whole tree; both share the cursor and the depth_ count. A syntax error is itself a
 * token, so it is reported when the cursor reaches it. Refusals look at the next token without
 * taking it, while errors about something already taken use the token before the cursor for their
 * position.
 */
#include "json/reader.hpp"

#include <cfloat>
#include <cmath>
#include <unordered_map>

#include "json/writer.hpp"

namespace talvio::json {

std::string ReadError::message() const {
  if (!position) return problem;
  return problem + " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
}

Reader::Reader(std::string_view text, std::size_t max_depth) : Reader(text, TextValues::strict, max_depth) {}

Reader::Reader(std::string_view text, TextValues values, std::size_t max_depth)
    : source_(text), has_positions_(true), tokens_(detail::tokenize(text, values)), max_depth_(max_depth) {}

const detail::Token* Reader::next_token() const {
  return next_ < tokens_.size() ? &tokens_[next_] : nullptr;
}

// Makes no bounds check: callers first look at next_token() and know that a token is there.
const detail::Token& Reader::take() { return tokens_[next_++]; }

Reader::Kind Reader::peek() const {
  const Token* t = next_token();
  // The end of the tokens, an error token, a key and a closing bracket all give invalid, so a
  // caller can't tell them apart here; the read that follows produces the actual error.
  if (t == nullptr) return Kind::invalid;
  switch (t->kind) {
    case TokenKind::Null: return Kind::null;
    case TokenKind::Bool: return Kind::boolean;
    case TokenKind::Int:
    case TokenKind::UInt:
    case TokenKind::Float: return Kind::number;
    case TokenKind::String: return Kind::string;
    case TokenKind::BeginArray: return Kind::array;
    case TokenKind::BeginObject: return Kind::object;
    default: return Kind::invalid;
  }
}

// ---- errors -----------------------------------------------------------------

ReadError Reader::error_at_offset(std::string problem, std::size_t consumed) const {
  ReadError e{std::move(problem), std::nullopt};
  if (!has_positions_) return e;
  // error_at_next passes one byte past the end when nothing is left, and this brings it back to
  // the length of the text.
  if (consumed > source_.size()) consumed = source_.size();
  Position pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (source_[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = consumed - line_start;
  e.position = pos;
  return e;
}

ReadError Reader::token_error(const Token& t) const { return error_at_offset(t.text, t.end); }

ReadError Reader::error_at_last(std::string problem) const {
  const std::size_t consumed = next_ > 0 ? tokens_[next_ - 1].end : 0;
  return error_at_offset(std::move(problem), consumed);
}

ReadError Reader::error_at_next(std::string problem) const {
  // Starts at the end of the last token taken and steps over blanks, commas and colons to the
  // first byte of what follows. In "1 2" with the 1 taken, p goes from 1 to 2 and the error names
  // column 3.
  std::size_t p = next_ > 0 ? tokens_[next_ - 1].end : 0;
  while (p < source_.size()) {
    const char c = source_[p];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ',' && c != ':') break;
    ++p;
  }
  return error_at_offset(std::move(problem), p + 1);
}

std::string Reader::describe(const Token& t) {
  switch (t.kind) {
    case TokenKind::Null: return "null";
    case TokenKind::Bool: return t.boolean ? "boolean `true`" : "boolean `false`";
    case TokenKind::Int: return "integer `" + std::to_string(t.integer) + "`";
    case TokenKind::UInt: return "integer `" + std::to_string(t.unsigned_integer) + "`";
    case TokenKind::Float: return "floating point `" + format_f64(t.number) + "`";
    case TokenKind::String: {
      Writer w;
      w.string(t.text);
      return "string " + w.take();
    }
    case TokenKind::BeginArray: return "sequence";
    case TokenKind::BeginObject: return "map";
    default: return "unexpected token";
  }
}

std::string Reader::describe_next() const {
  const Token* t = next_token();
  return t ? describe(*t) : "end of input";
}

ReadError Reader::invalid_type(std::string_view expected) const {
  const Token* t = next_token();
  if (t == nullptr) return error_at_last("EOF while parsing a value");
  // A syntax error outranks the type mismatch, so every typed read that refuses a token through
  // here reports the tokenizer's own problem.
  if (t->kind == TokenKind::Error) return token_error(*t);
  return error_at_offset("invalid type: " + describe(*t) + ", expected " + std::string(expected), t->end);
}

ReadError Reader::invalid_value_last(std::string_view expected) const {
  const std::string what = next_ > 0 ? describe(tokens_[next_ - 1]) : "end of input";
  return error_at_last("invalid value: " + what + ", expected " + std::string(expected));
}

// ---- scalars ------------------------------------------------------------------

ReadResult<std::string> Reader::read_string() {
  const Token* t = next_token();
  if (t == nullptr || t->kind != TokenKind::String) return err(invalid_type("a string"));
  // Moves the text out of the token, so a string can be read only once.
  return std::move(tokens_[next_++].text);
}

ReadResult<bool> Reader::read_bool() {
  const Token* t = next_token();
  if (t == nullptr || t->kind != TokenKind::Bool) return err(invalid_type("a boolean"));
  return take().boolean;
}

ReadResult<double> Reader::read_f64() {
  const Token* t = next_token();
  // Integers are accepted as well, so 3 reads as 3.0; those beyond 2^53 may be rounded.
  if (t == nullptr || (t->kind != TokenKind::Int && t->kind != TokenKind::UInt && t->kind != TokenKind::Float)) {
    return err(invalid_type("f64"));
  }
  return detail::number_of(take());
}

ReadResult<float> Reader::read_f32() {
  const Token* t = next_token();
  if (t == nullptr || (t->kind != TokenKind::Int && t->kind != TokenKind::UInt && t->kind != TokenKind::Float)) {
    return err(invalid_type("f32"));
  }
  // The token is taken before the range test, so 1e39 is refused as an invalid value with the
  // cursor already past it. The negated comparison also refuses NaN.
  const double d = detail::number_of(take());
  // Converting a double beyond the float range is undefined behaviour.
  if (!(std::fabs(d) <= static_cast<double>(FLT_MAX))) return err(invalid_value_last("f32"));
  return static_cast<float>(d);
}

// Leaves the cursor alone when the value isn't null, so the caller can go on to read it as its
// real type.
bool Reader::take_null() {
  const Token* t = next_token();
  if (t == nullptr || t->kind != TokenKind::Null) return false;
  ++next_;
  return true;
}

// ---- structure ----------------------------------------------------------------

ReadStatus Reader::enter(std::string_view expected, TokenKind open) {
  const Token* t = next_token();
  if (t == nullptr || t->kind != open) return err(invalid_type(expected));
  ++next_;
  // The bracket is taken first so that the error names it. The matching decrement is in next_key
  // or next_element, so a caller must keep calling those until they report the end.
  if (++depth_ > max_depth_) return err(error_at_last("recursion limit exceeded"));
  return {};
}

ReadStatus Reader::begin_object(std::string_view expected) { return enter(expected, TokenKind::BeginObject); }
ReadStatus Reader::begin_array(std::string_view expected) { return enter(expected, TokenKind::BeginArray); }

// Hands out one key at a time, and an empty optional once the closing bracket is taken. The caller
// must read or skip the value before asking again, or the value is refused as a key. Repeated keys
// are not detected here.
ReadResult<std::optional<std::string>> Reader::next_key() {
  const Token* t = next_token();
  if (t == nullptr) return err(error_at_last("EOF while parsing an object"));
  if (t->kind == TokenKind::Error) return err(token_error(*t));
  if (t->kind == TokenKind::EndObject) {
    ++next_;
    --depth_;
    return std::optional<std::string>{};
  }
  if (t->kind != TokenKind::Key) return err(error_at_next("key must be a string"));
  return std::optional<std::string>{std::move(tokens_[next_++].text)};
}

// True means that an element is waiting, not that it was taken: without a read or skip in between,
// the next call gives true again.
ReadResult<bool> Reader::next_element() {
  const Token* t = next_token();
  if (t == nullptr) return err(error_at_last("EOF while parsing a list"));
  if (t->kind == TokenKind::Error) return err(token_error(*t));
  if (t->kind == TokenKind::EndArray) {
    ++next_;
    --depth_;
    return false;
  }
  return true;
}

// ---- whole values -------------------------------------------------------------

ReadStatus Reader::skip_value() {
  // Expects the cursor at the start of a value. Brackets are counted instead of recursed into, so
  // deep nesting uses no stack; depth_ stays untouched, as what opens here also closes here. A
  // scalar ends the loop after one pass.
  std::size_t level = 0;
  do {
    const Token* t = next_token();
    if (t == nullptr) return err(error_at_last("EOF while parsing a value"));
    if (t->kind == TokenKind::Error) return err(token_error(*t));
    ++next_;
    switch (t->kind) {
      case TokenKind::BeginArray:
      case TokenKind::BeginObject: ++level; break;
      case TokenKind::EndArray:
      case TokenKind::EndObject: --level; break;
      default: break;
    }
  } while (level > 0);
  return {};
}

// Builds the tree with an explicit stack instead of recursion. For [1,{"a":2}] the array becomes
// the root and is opened, 1 is appended, the object is appended and opened, 2 is stored under "a",
// and the two closing brackets empty the stack, which ends the loop. A scalar root ends it at
// once.
ReadResult<Value> Reader::read_value(DuplicateKeys duplicates) {
  Value root;
  // Containers being filled; each is owned by its parent, which is not
  // changed while a child is open, so the pointers stay valid. Objects keep
  // an index of their keys: ordered_json looks keys up linearly, which
  // would make a large object quadratic.
  struct Open {
    Value* value;
    std::unordered_map<std::string, std::size_t> keys;
  };
  using Members = Value::object_t::Container;
  std::vector<Open> open;
  std::string key;
  bool have_key = false;

  // Stores a value as the root, an array element or the member named by key, and returns its final
  // address, which the container case needs in order to fill it later.
  auto place = [&](Value v) -> Value* {
    if (open.empty()) {
      root = std::move(v);
      return &root;
    }
    Open& parent = open.back();
    if (parent.value->is_array()) {
      parent.value->push_back(std::move(v));
      return &parent.value->back();
    }
    have_key = false;
    // Reaches the vector beneath the ordered object, whose emplace_back does no key search of its
    // own.
    auto& members = static_cast<Members&>(parent.value->get_ref<Value::object_t&>());
    // With {"a":1,"b":2,"a":3} the last value finds index 0 and overwrites it, giving
    // {"a":3,"b":2}.
    if (auto found = parent.keys.find(key); found != parent.keys.end()) {
      Value& slot = members[found->second].second;  // a repeated key keeps its first place
      slot = std::move(v);
      return &slot;
    }
    members.emplace_back(key, std::move(v));
    // The key is moved only here, after the member above has copied it.
    parent.keys.emplace(std::move(key), members.size() - 1);
    return &members.back().second;
  };

  do {
    const Token* t = next_token();
    if (t == nullptr) return err(error_at_last("EOF while parsing a value"));
    switch (t->kind) {
      case TokenKind::Error: return err(token_error(*t));
      case TokenKind::Null: ++next_; place(nullptr); break;
      case TokenKind::Bool: ++next_; place(t->boolean); break;
      case TokenKind::Int: ++next_; place(t->integer); break;
      case TokenKind::UInt: ++next_; place(t->unsigned_integer); break;
      case TokenKind::Float: ++next_; place(t->number); break;
      case TokenKind::String: place(std::move(tokens_[next_++].text)); break;
      case TokenKind::Key: {
        ++next_;
        // Tested at the key, before its value is read, so the error position is that of the
        // repeated key.
        if (duplicates == DuplicateKeys::reject && open.back().keys.contains(t->text)) {
          return err(error_at_last("duplicate field `" + t->text + "`"));
        }
        key = t->text;
        have_key = true;
        break;
      }
      case TokenKind::BeginObject:
      case TokenKind::BeginArray: {
        const bool is_object = t->kind == TokenKind::BeginObject;
        ++next_;
        // Counts on from containers the caller already entered, so the limit covers the total
        // nesting. With a limit of 2, "[[[" fails at the third bracket.
        if (++depth_ > max_depth_) return err(error_at_last("recursion limit exceeded"));
        Value* child = place(is_object ? Value::object() : Value::array());
        open.push_back({child, {}});
        break;
      }
      case TokenKind::EndObject:
      case TokenKind::EndArray:
        ++next_;
        --depth_;
        open.pop_back();
        break;
    }
  } while (!open.empty() || have_key);
  return root;
}

// Needed because reading stops at the end of one value: without it, "1 2" would pass as 1.
ReadStatus Reader::finish() {
  const Token* t = next_token();
  if (t == nullptr) return {};
  if (t->kind == TokenKind::Error) return err(token_error(*t));
  return err(error_at_next("trailing characters"));
}

ReadResult<Value> parse_value(std::string_view text, DuplicateKeys duplicates, std::size_t max_depth) {
  return parse_value(text, TextValues::strict, duplicates, max_depth);
}

ReadResult<Value> parse_value(std::string_view text, TextValues values, DuplicateKeys duplicates,
                              std::size_t max_depth) {
  Reader r(text, values, max_depth);
  auto v = r.read_value(duplicates);
  if (!v) return v;
  if (auto done = r.finish(); !done) return err(std::move(done).error());
  return v;
}

}  // namespace talvio::json
