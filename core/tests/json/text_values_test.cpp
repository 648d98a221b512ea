// Text values read as a provider's answer is read: each lone surrogate
// escape and each ill-formed UTF-8 sequence of a string value is one
// U+FFFD, whichever of the two scans reads it, at any offset of a long
// run. Keys, numbers, nesting and every other rule stay strict, with the
// errors (text and position) of the strict reading; the strict reading
// itself refuses every such piece as before.
#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "testing/ill_formed_text.hpp"

namespace talvio::json {
namespace {

using talvio::testing::kIllFormedPieces;
using talvio::testing::Piece;

constexpr TextValues kLossy = TextValues::replace_ill_formed;

std::string text_of(const ReadResult<Value>& v, const char* key = "text") {
  if (!v) return "error: " + v.error().message();
  return (*v)[key].get<std::string>();
}

// The document with each of its pieces overwritten by as many '?': what the
// strict reading must make of its structure.
std::string with_marks(std::string doc, const Piece& p) {
  for (std::size_t at = doc.find(p.in_json); at != std::string::npos; at = doc.find(p.in_json, at)) {
    doc.replace(at, p.in_json.size(), std::string(p.in_json.size(), '?'));
  }
  return doc;
}

TEST(JsonTextValues, IllFormedPiecesOfValuesReadAsReplacementCharacters) {
  const std::string run = "0123456789abcdefghij";
  for (const Piece& p : kIllFormedPieces) {
    SCOPED_TRACE(p.name);
    const std::string doc = "{\"text\":\"" + p.in_json + "\"}";
    EXPECT_EQ(text_of(parse_value(doc, kLossy)), p.reads_as);
    // The thorough scan, which takes over where the fast one gives up (a
    // number too small for a double, here).
    auto thorough = parse_value("{\"n\":1e-400,\"text\":\"" + p.in_json + "\"}", kLossy);
    EXPECT_EQ(text_of(thorough), p.reads_as);
    // Nested, and at every offset of an 8-byte word.
    auto nested = parse_value("[{\"a\":[\"" + p.in_json + "\",\"" + p.in_json + "\"]}]", kLossy);
    ASSERT_TRUE(nested) << nested.error().message();
    EXPECT_EQ((*nested)[0]["a"][1].get<std::string>(), p.reads_as);
    for (std::size_t k = 0; k <= 16; ++k) {
      const std::string around = run.substr(0, k) + p.in_json + run.substr(0, 16 - k);
      EXPECT_EQ(text_of(parse_value("{\"text\":\"" + around + "\"}", kLossy)),
                run.substr(0, k) + p.reads_as + run.substr(0, 16 - k))
          << k;
    }
    // Strictly: refused as ever, unless it is well-formed.
    auto strict = parse_value(doc);
    EXPECT_EQ(strict.ok(), p.well_formed) << (strict ? "" : strict.error().message());
    // A key is structure: refused either way.
    if (!p.well_formed) {
      auto key = parse_value("{\"" + p.in_json + "\":1}", kLossy);
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), parse_value("{\"" + p.in_json + "\":1}").error().message());
    }
  }
}

// Whatever else is wrong with an answer is found where the strict reading
// finds it: the same text at the same line and column, as if each piece
// were a plain character.
TEST(JsonTextValues, TheStructureStaysStrict) {
  const char* broken[] = {
      "{\"a\":\"@\",\"b\":tru}",      "{\"a\":\"@\",}",        "{\"a\":\"@\"",
      "{\"a\":\"@\"} x",              "[\"@\", 1.]",            "[\"@\"\n,\n{\"k\" 1}]",
      "[\"@\",\"\\x\"]",              "[\"@\",\"a\x01\"]",     "[\"@\",1e999]",
      "{\"a\":\"@\",\"a\":1}",       "[\"@\",\"@",            "\xEF\xBB\xBF[\"@\"]",
  };
  for (const Piece& p : kIllFormedPieces) {
    if (p.well_formed) continue;
    SCOPED_TRACE(p.name);
    for (std::string doc : broken) {
      for (std::size_t at = doc.find('@'); at != std::string::npos; at = doc.find('@')) doc.replace(at, 1, p.in_json);
      SCOPED_TRACE(doc);
      auto lossy = parse_value(doc, kLossy);
      auto strict = parse_value(with_marks(doc, p));
      ASSERT_FALSE(lossy);
      ASSERT_FALSE(strict);
      EXPECT_EQ(lossy.error().message(), strict.error().message());
    }
  }
  // A key whose text is ill-formed ("#") is refused as strictly, after
  // values that are read ("@"), wherever white space stands.
  const char* keys[] = {"{\"#\":1}", "{ \n\t\"k#\" : 1}", "[\"@\",{\"a\":\"@\", \"#\":2}]",
                        "[{\"a\":[\"@\"],\r\n\"#\":{}}]"};
  for (const Piece& p : kIllFormedPieces) {
    if (p.well_formed) continue;
    SCOPED_TRACE(p.name);
    for (std::string doc : keys) {
      std::string marked = doc;
      for (std::size_t at = doc.find_first_of("@#"); at != std::string::npos; at = doc.find_first_of("@#")) {
        doc.replace(at, 1, p.in_json);
      }
      for (std::size_t at = marked.find('#'); at != std::string::npos; at = marked.find('#')) {
        marked.replace(at, 1, p.in_json);
      }
      for (std::size_t at = marked.find('@'); at != std::string::npos; at = marked.find('@')) {
        marked.replace(at, 1, std::string(p.in_json.size(), '?'));
      }
      SCOPED_TRACE(doc);
      auto lossy = parse_value(doc, kLossy);
      ASSERT_FALSE(lossy);
      EXPECT_EQ(lossy.error().message(), parse_value(marked).error().message());
    }
  }
  auto key = parse_value("[\"\\ud800\",{\"k\\udc00\":1}]", kLossy);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "lone trailing surrogate in hex escape at line 1 column 19");
}

}  // namespace
}  // namespace talvio::json
