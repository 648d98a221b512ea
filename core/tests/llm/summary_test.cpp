// Reading the summary answer: sections found by marker in any case and any
// order, their items without bullet marks, and the length test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/prompts.hpp"
#include "llm/summary.hpp"
#include "text/utf8.hpp"

namespace talvio {
namespace {

using Items = std::vector<std::string>;

// Builds n words with uneven white space: a line break and a blank before every seventh word,
// starting with the first, and two blanks at the end. words(199) holds 201 blanks, so a test that
// counted blanks instead of pieces would wrongly reach 200.
std::string words(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i % 7 == 0) ? "\n word" : " word";
  return out + "  ";
}

TEST(Summary, LengthCountsPiecesBetweenWhiteSpace) {
  EXPECT_FALSE(long_enough_for_summary(words(199)));
  EXPECT_TRUE(long_enough_for_summary(words(200)));
  EXPECT_FALSE(long_enough_for_summary(""));
}

TEST(Summary, ParsesTheAskedForFormat) {
  // The lone "-" is what the prompt asks for when there are no to-dos; it has to become an empty
  // list, not an item.
  const Summary s = parse_summary("### SUMMARY\nShort.\n### POINTS\n- a\n- b\n### TODOS\n-");
  EXPECT_EQ(s, (Summary{"Short.", {"a", "b"}, {}}));
  EXPECT_EQ(s.to_json(), R"({"summary":"Short.","points":["a","b"],"todos":[]})");
}

TEST(Summary, Sections) {
  struct Case {
    const char* answer;
    const char* marker;
    const char* section;
  };
  // Sections come back trimmed. Blanks and tabs between "###" and the marker are optional, and a
  // missing marker gives the same empty string as an empty section.
  const Case cases[] = {
      {"### summary\n lower case \n", "SUMMARY", "lower case"},
      {"###SUMMARY text", "SUMMARY", "text"},
      {"### \tSUMMARY: text", "SUMMARY", ": text"},
      {"#### SUMMARY\ntext", "SUMMARY", ""},               // the first "###" is followed by a "#"
      {"### SUMMARY one ### two", "SUMMARY", "one"},       // any "###" ends a section
      {"### TODOS\n- t\n### SUMMARY\ns", "SUMMARY", "s"},  // order does not matter
      {"### POINTS\n- p", "SUMMARY", ""},
      {"no markers at all", "POINTS", ""},
      {"###\nSUMMARY x", "SUMMARY", ""},                    // line breaks are not skipped
  };
  for (const auto& c : cases) EXPECT_EQ(summary_section(c.answer, c.marker), c.section) << c.answer;
}

TEST(Summary, ItemsLoseLeadingMarks) {
  EXPECT_EQ(section_items("* a\r\n\u2022 b\n-- c\n- - d\n1. e\n\n  -  \n*-\u2022 f"),
            (Items{"a", "b", "c", "- d", "1. e", "f"}));
  EXPECT_EQ(section_items(""), Items{});
}

TEST(Summary, OnlyPointsIsASummaryOnlyTodosIsNot) {
  EXPECT_EQ(parse_summary("### POINTS\n- p").points, Items{"p"});
  const Summary todos_only = parse_summary("### TODOS\n- t");
  EXPECT_TRUE(todos_only.summary.empty() && todos_only.points.empty());
}

TEST(Summary, Prompts) {
  const std::string unsure = "hello world foo bar";
  const std::string system = build_summary_system_prompt(ResponseLanguage::Auto, unsure);
  const std::string intro =
      "You analyze a transcript and return a brief summary, the key points, and any action items / to-dos. ";
  ASSERT_EQ(text::scalar_count(intro), 100u);
  ASSERT_TRUE(system.starts_with(intro + std::string(SAME_LANGUAGE_RULE)));
  // The two checks above must be ASSERTs: they prove that the prompt is long enough for this
  // substr, which would otherwise throw.
  const std::string_view format = std::string_view(system).substr(intro.size() + SAME_LANGUAGE_RULE.size());
  EXPECT_EQ(text::scalar_count(format), 427u);
  EXPECT_EQ(format.size(), 431u);
  EXPECT_TRUE(format.starts_with(" Use EXACTLY this format with these markers, nothing else:\n### SUMMARY\n"));
  EXPECT_NE(format.find("\n(if there are no to-dos, write \"-\" on a single line under TODOS)\n\nThe transcript"),
            std::string_view::npos);

  // A set language replaces the same-language rule even though the transcript's own language is
  // unclear.
  EXPECT_TRUE(build_summary_system_prompt(ResponseLanguage::De, unsure)
                  .starts_with(intro + answer_language_rule(ResponseLanguage::De) + " Use EXACTLY"));
  EXPECT_EQ(build_summary_user_prompt(" t "), "<transcript>\n t \n</transcript>");
}

}  // namespace
}  // namespace talvio
