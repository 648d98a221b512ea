/*
 * Pins how raw file bytes become plain text ready for use. The first tests feed strings straight
 * to the plain text, Markdown, HTML and entity converters through tables of input and expected
 * output. The fixture tests then write real files and go through read_text_file, which judges the
 * extension, bounds the size, decodes the bytes and applies the converter that fits the extension.
 * Failures are told apart by their error kind, so the order of those checks is under test too.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>

#include "testing/temp_folder.hpp"
#include "text_file.hpp"
#include "text_file/entities.hpp"

namespace talvio {
namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(PlainText, Normalisation) {
  // Blank runs shrink to one space, line edges are trimmed and several empty lines become one, so
  // the three line breaks after "c" leave a single empty line before "d".
  const Case cases[] = {
      {"  a   b\t c  \r\n\r\n\r\n\nd\n", "a b c\n\nd"},
      {"\n\n x \n y", "x\ny"},
      {"", ""},
      {"one\u00A0two\u3000three", "one two three"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_plain_text(c.in), c.out) << c.in;
}

TEST(Markdown, LineRules) {
  // Closing hashes go only from a heading: "# C#" gives "C", while "C#" and "- C#" keep theirs. A
  // link target ends at the first closing parenthesis, which is why the second one survives in
  // "link) end".
  const Case cases[] = {
      {"## Title", "Title"},
      {"####### seven", "####### seven"},
      {"#tag", "#tag"},
      {"# C#", "C"},
      {"C#", "C#"},
      {"- C#", "C#"},
      {"* * *\ntext", "text"},
      {"- -\nx", "x"},
      {"- - -\nx", "x"},
      {"====", "===="},
      {"- [ ] open\n- [x] done\n- [X] kept", "open\n\ndone\n\n[X] kept"},
      {"```\n# inside\n**b** `c`\n```", "inside\n\nb c"},
      {"[link](http://x.org/a_(b)) end", "link) end"},
      {"![img](pic.png) and [ref] text", "img and [ref] text"},
      {"***bold*** __under__ _single_", "bold under _single_"},
      {"- one\n- two", "one\n\ntwo"},
      {"plain\nlines", "plain\nlines"},
      {"> > quoted", "> quoted"},
      {">> # head", "head"},
      {"1. first\n2) second", "first\n\nsecond"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_to_text(c.in), c.out) << c.in;
}

TEST(Html, Tags) {
  // A "<" followed by a space or digit is text, but an opened tag or comment that never closes
  // swallows the rest. Entities are decoded after tags are removed, otherwise "&lt;p&gt;" would
  // vanish as a tag.
  const Case cases[] = {
      {"a<BR>b<br/>c<br class=x>d", "a\nb\nc\nd"},
      {"<table><tr><td>1</td><td>2</td></tr></table>", "1 2"},
      {"<h1>T</h1><p>one</p><ul><li>x</li></ul>", "T\n\none\n\nx"},
      {"<script>var a = '<p>';</SCRIPT>after", "after"},
      {"<title>t</title><style>p{}</style><template>x</template>body", "body"},
      {"1 < 2 and a <3", "1 < 2 and a <3"},
      {"keep <b", "keep"},
      {"x<!-- never closed", "x"},
      {"a<!-->b", "ab"},
      {"a<!--->b", "ab"},
      {"<a title=\"x>y\">link</a>", "link"},
      {"&lt;p&gt; stays text", "<p> stays text"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.in), c.out) << c.in;
}

TEST(Html, Entities) {
  // Decoding is a single pass, so "&amp;lt;" stops at "&lt;". Number 128 (hex 80) gives the euro
  // sign as in Windows-1252; zero, surrogates and values above 0x10FFFF yield nothing, and the
  // brackets make that visible.
  const Case cases[] = {
      {"&amp;lt;", "&lt;"},
      {"&amp no semicolon", "&amp no semicolon"},
      {"a&nbsp;b", "a b"},
      {"&#128;&#x80;&#X80;", "€€€"},
      {"[&#0;&#173;&#xD800;&#x110000;]", "[]"},
      {"&AMP;", "&AMP;"},
      {"&shy;x&hellip;&szlig;", "x…ß"},
      {"&#65;&#x42;&#xg;&#;&;", "AB&#xg;&#;&;"},
      {"&verylongname;", "&verylongname;"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.in), c.out) << c.in;
}

class TextFiles : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto path = dir_.path() / name;
    // Binary mode keeps the bytes exact, and the temporary stream closes at the end of this
    // statement, so the file is complete before a test reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  testing::TempFolder dir_;
};

TEST_F(TextFiles, ExtensionDecidesBeforeAnythingIsRead) {
  // A missing file with an accepted extension gives Io, as checked below, so NotTextFile here
  // proves the name was judged first. A bare ".txt" counts as a name without extension.
  for (const char* name : {"a.text", "a.xhtml", "noext", "end.", ".txt"}) {
    auto r = read_text_file(dir_.path() / name);  // none of them exists
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind, TextFileError::Kind::NotTextFile) << name;
  }
  EXPECT_EQ(*read_text_file(write("A.TXT", "x")), "x");
  EXPECT_EQ(*read_text_file(write("b.Md", "# h")), "h");
  EXPECT_EQ(*read_text_file(write("c.htm", "<p>x</p>")), "x");
  // Only the extension must be Unicode: a name that is not UTF-8 before it
  // is read like any other, one whose extension is not is refused unread.
  auto odd_name = read_text_file(write("Gr\xFC\xDF" "e.txt", "hallo"));
  ASSERT_TRUE(odd_name.ok());
  EXPECT_EQ(*odd_name, "hallo");
  auto odd_extension = read_text_file(write("notes.t\xFFt", "x"));
  ASSERT_FALSE(odd_extension.ok());
  EXPECT_EQ(odd_extension.error().kind, TextFileError::Kind::NotTextFile);
  auto missing = read_text_file(dir_.path() / "missing.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, TextFileError::Kind::Io);
  EXPECT_FALSE(missing.error().text.empty());
}

TEST_F(TextFiles, SizeLimit) {
  // The limit is inclusive: exactly the maximum passes, one byte more fails.
  EXPECT_TRUE(read_text_file(write("max.txt", std::string(TEXT_FILE_MAX_BYTES, 'a'))).ok());
  auto big = read_text_file(write("big.txt", std::string(TEXT_FILE_MAX_BYTES + 1, 'a')));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, TextFileError::Kind::TooLarge);
}

TEST_F(TextFiles, EndlessFilesNeitherHangNorFillTheMemory) {
  // A link named ".txt" to an endless device is cut off after the limit.
  std::filesystem::create_symlink("/dev/zero", dir_.path() / "zero.txt");
  auto zero = read_text_file(dir_.path() / "zero.txt");
  ASSERT_FALSE(zero.ok());
  // Zero bytes would otherwise be NotText, so the size verdict has to come first.
  EXPECT_EQ(zero.error().kind, TextFileError::Kind::TooLarge);
  // A FIFO without a writer answers at once instead of blocking the open.
  auto fifo = dir_.path() / "pipe.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto read = read_text_file(fifo);
  EXPECT_TRUE(read.ok());
}

TEST_F(TextFiles, Encodings) {
  struct Bytes {
    std::string name;
    std::string bytes;
    std::string text;
  };
  // Explicit lengths keep the embedded zero bytes, at which a plain literal would end. In "le.txt"
  // the 7 bytes are a 2-byte mark, two 2-byte characters and one stray byte.
  const Bytes cases[] = {
      {"bom.txt", "\xEF\xBB\xBFhi", "hi"},
      {"le.txt", std::string("\xFF\xFEh\0i\0!", 7), "hi"},  // the odd last byte is lost
      {"be.txt", std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"cp.txt", "Gr\xFC\xDF \x80 \x93x\x94 \x81", "Grüß € “x” \u0081"},
      {"bomle.txt", std::string("\xFF\xFE\xFF\xFEo\0k\0", 8), "ok"},
  };
  for (const auto& c : cases) {
    auto r = read_text_file(write(c.name, c.bytes));
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.text) << c.name;
  }
  // Zero bytes without a byte order mark are not taken for UTF-16, and 00 D8 after a little-endian
  // mark is the unpaired surrogate D800.
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"nobom.txt", std::string("h\0i\0", 4)},
                                    {"lone.txt", std::string("\xFF\xFE\x00\xD8", 4)}}) {
    auto r = read_text_file(write(name, bytes));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind, TextFileError::Kind::NotText) << name;
  }
  // A file that converts to nothing is a success with empty text, not an error.
  EXPECT_EQ(*read_text_file(write("empty.md", "```\n```")), "");
}

}  // namespace
}  // namespace talvio
