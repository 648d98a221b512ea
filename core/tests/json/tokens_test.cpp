// The two scans under the reader side by side: the scan of well-formed text
// that takes strings in runs must give exactly the tokens (kinds, values,
// decoded text, end offsets) of the SAX scan, on hand-picked documents and
// on mutated ones; where it gives up, the SAX scan's tokens stand.
#include "json/tokens.hpp"
#include "json/mutate.hpp"
#include "testing/ill_formed_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <sstream>
#include <string>

namespace talvio::json::detail {
namespace {

std::string show(const TokenList& tokens) {
  std::ostringstream out;
  for (const Token& t : tokens) {
    out << static_cast<int>(t.kind) << '@' << t.end;
    switch (t.kind) {
      case TokenKind::Bool: out << (t.boolean ? "=true" : "=false"); break;
      case TokenKind::Int: out << '=' << t.integer; break;
      case TokenKind::UInt: out << '=' << t.unsigned_integer; break;
      case TokenKind::Float: out << "=0x" << std::hex << std::bit_cast<std::uint64_t>(t.number) << std::dec; break;
      case TokenKind::String:
      case TokenKind::Key:
      case TokenKind::Error: out << "=[" << t.text.size() << ':' << t.text << ']'; break;
      default: break;
    }
    out << ' ';
  }
  return out.str();
}

void expect_same_scan(const std::string& text, TextValues values = TextValues::strict) {
  const std::string fast = show(tokenize(text, values));
  const std::string sax = show(tokenize_with_sax(text, values));
  ASSERT_EQ(fast, sax) << "input: " << text.substr(0, 200);
}

std::string run(std::size_t n) {
  std::string s;
  s.reserve(n);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= .~";
  for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[(i * 7 + i / 13) % alphabet.size()]);
  return s;
}

TEST(JsonTokens, BothScansAgreeOnWellFormedDocuments) {
  const std::string long_run = run(70000);
  const std::string docs[] = {
      "null", "true", "false", "0", "-0", "7", "-7", " \t\r\n[ ]\n", "{ }", "\"\"",
      // Integers at and beyond the limits of u64 and i64 become doubles there.
      "[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
      "[0.1,1E+2,1e-2,-1.5e-7,2.5E3,1.7976931348623157e308,4.9e-324,2.2250738585072014e-308]",
      "[123456789012345678901234567890,0.30000000000000004,-0.0,1e-400,1e999,-1e999]",
      R"({"a":[1,2.5,-3e2,"x\u00e4\n",true,false,null],"b":{"c":{}},"":[[[]]]})",
      // Every escape, NUL through \u0000, a surrogate pair, raw UTF-8 of 2, 3 and 4 bytes.
      R"(["\"\\\/\b\f\n\r\t","\u0000\u001f\u00e4\u20AC\uffff\ud83d\ude00\uDBFF\uDFFF"])",
      "[\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbf\x7f\"]",
      // Long runs with escapes and multi-byte characters at the start, in
      // the middle and at the end, at every alignment of an 8-byte word.
      "\"" + long_run + "\"",
      "{\"audio\":\"\\n" + long_run + "\\u00e4" + long_run + "\xc3\xa4\",\"k\\t" + long_run + "\":1}",
      "[\"" + long_run.substr(0, 1) + "\\\"\",\"" + long_run.substr(0, 7) + "\xe2\x82\xac\",\"" +
          long_run.substr(0, 9) + "\\ud83d\\ude00" + long_run.substr(0, 15) + "\\\\\"]",
  };
  for (const auto& d : docs) expect_same_scan(d);
  // Every short prefix length before and after an escape or multi-byte
  // character, so the word-at-a-time scan meets it at each offset.
  for (std::size_t k = 0; k < 20; ++k) {
    for (std::string_view special : {"\\n", "\\u00e4", "\xc3\xa4", "\xf0\x9f\x98\x80", "\\\""}) {
      expect_same_scan("[\"" + long_run.substr(0, k) + std::string(special) + long_run.substr(0, 19 - k) + "\"]");
    }
  }
}

// Broken documents are handed to the SAX scan, so the error token (its text
// and its offset) is the SAX scan's; this holds the hand-over in place.
TEST(JsonTokens, BothScansAgreeOnBrokenDocuments) {
  const std::string long_run = run(5000);
  const std::string docs[] = {
      "", "   ", "[1,]", "{\"a\" 1}", "[0012]", "-", "1.", "1e", "tru", "nul", "\xEF\xBB\xBF{}",
      std::string("1 \0", 3), std::string("[1]\0[2]", 7), "{}x", "[\"\\ud800\"]", "[\"\\udc00\"]",
      "[\"\\ud800\\u0041\"]", "[\"\\u12\"]", "\"\\x\"",
      "[\"" + long_run + "\xff\"]", "[\"" + long_run + "\x01\"]", "[\"" + long_run + "\xed\xa0\x80\"]",
      "[\"" + long_run + "\xc3\"]", "[\"" + long_run, "[\"" + long_run + "\\",
  };
  for (const auto& d : docs) expect_same_scan(d);
}

TEST(JsonTokens, BothScansAgreeOnMutatedDocuments) {
  std::mt19937 rng(20261216);
  const std::string seeds[] = {
      R"({"a":[1,2.5,-3e2,"x\u00e4\n",true,false,null],"b":{"c":{}}})",
      R"([[],{},"\ud83d\ude00",0,-0,1E+2,18446744073709551615,-9223372036854775808])",
      "{\"audio_data\":\"" + run(300) + "\",\"usage\":{\"n\":12}}",
  };
  const std::string alphabet = "{}[]\",:.-+eE0123456789tfnrul\\ \n\tx\xc3\xa4\xff\x01";
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s = seeds[iter % 3];
    talvio::json::testing::mutate(s, rng, alphabet);
    expect_same_scan(s);
  }
}

// Text values read with each ill-formed piece as U+FFFD: the thorough scan
// overwrites the pieces for nlohmann and puts each string's reading back,
// and must give the fast scan's tokens, errors and offsets included, on
// documents holding such pieces in values and keys, and on mutated ones.
TEST(JsonTokens, BothScansAgreeWhenTextValuesTakeReplacements) {
  const std::string long_run = run(3000);
  for (const auto& p : talvio::testing::kIllFormedPieces) {
    SCOPED_TRACE(p.name);
    const TokenList one = tokenize("[\"" + p.in_json + "\"]", TextValues::replace_ill_formed);
    ASSERT_EQ(one.size(), 3u);
    EXPECT_EQ(one[1].kind, TokenKind::String);
    EXPECT_EQ(one[1].text, p.reads_as);
    const std::string docs[] = {
        "[\"@\"]", "{\"a\":\"x@y\",\"b\":[\"@\",{\"c\":\"@\"}]}", "{\"k@\":1}", "[\"@\",{\"k\":\"v\",\"@\":2}]",
        "\"@" + long_run + "@\"", "[\"@\",1e-400]", "[\"@\",tru]", "{\"a\" \"@\"}", "[\"@\"",
    };
    for (std::string doc : docs) {
      for (std::size_t at = doc.find('@'); at != std::string::npos; at = doc.find('@')) doc.replace(at, 1, p.in_json);
      expect_same_scan(doc, TextValues::replace_ill_formed);
    }
  }
  std::mt19937 rng(20261225);
  const std::string seeds[] = {
      R"({"text":"a\ud800b","k":["\udc00\ud800",{"x":"\ud800\u0041"}],"n":1})",
      "{\"text\":\"a\x80 \xC0\xAF \xE0\x80\xAF \xED\xA0\x80 \xE2\x82\",\"ok\":\"\\ud83d\\ude00\"}",
      "[\"" + run(200) + "\\udc00" + run(40) + "\xff\"]",
  };
  const std::string alphabet = "{}[]\",:-0123456789eE\\ud8cfA \n\x80\xBF\xC0\xE0\xED\xF4\xFF";
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s = seeds[iter % 3];
    talvio::json::testing::mutate(s, rng, alphabet);
    expect_same_scan(s, TextValues::replace_ill_formed);
  }
}

}  // namespace
}  // namespace talvio::json::detail
