// Outside text made safe: what is kept, what becomes \xHH.
#include "PrintableText.h"

#include <gtest/gtest.h>

namespace {

// Each row feeds one input to all three functions, so a row shows where they part. Invalid UTF-8,
// including overlong forms, surrogates and values past the top code point, is escaped by all
// three. Controls are escaped only by TerminalText. Line feed and tab are escaped only without
// kept layout. Carriage return and NUL are escaped even with layout kept.
TEST(PrintableText, EscapesWhatIsNotTextAndKeepsTheRest) {
  const struct {
    const char* name;
    std::string in;
    std::string utf8;      // ValidUtf8Text
    std::string field;     // TerminalText, no layout
    std::string message;   // TerminalText, layout kept
  } cases[] = {
      {"plain", "Bench hub 2", "Bench hub 2", "Bench hub 2", "Bench hub 2"},
      {"accents and symbols", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa7",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa7"},
      {"invalid bytes", "a\xff\xfe", "a\\xFF\\xFE", "a\\xFF\\xFE", "a\\xFF\\xFE"},
      {"cut sequence", "\xc3", "\\xC3", "\\xC3", "\\xC3"},
      {"overlong slash", "\xc0\xaf", "\\xC0\\xAF", "\\xC0\\xAF", "\\xC0\\xAF"},
      {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\\xF4\\x90\\x80\\x80", "\\xF4\\x90\\x80\\x80"},
      {"escape sequence", "\x1b[2J", "\x1b[2J", "\\x1B[2J", "\\x1B[2J"},
      {"bell and delete", "\a\x7f", "\a\x7f", "\\x07\\x7F", "\\x07\\x7F"},
      {"C1 control", "\xc2\x9b" "1m", "\xc2\x9b" "1m", "\\xC2\\x9B1m", "\\xC2\\x9B1m"},
      {"no-break space stays", "a\xc2\xa0" "b", "a\xc2\xa0" "b", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"line feed and tab", "a\nb\tc", "a\nb\tc", "a\\x0Ab\\x09c", "a\nb\tc"},
      {"carriage return", "a\rb", "a\rb", "a\\x0Db", "a\\x0Db"},
      {"nul", std::string("a\0b", 3), std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
      {"empty", "", "", "", ""},
  };
  // All rows share one loop, so SCOPED_TRACE tags each failing expectation with the row's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidUtf8Text(c.in), c.utf8);
    EXPECT_EQ(TerminalText(c.in, TextLayout::kNone), c.field);
    // The message column differs from the field column only in the line-feed-and-tab row.
    EXPECT_EQ(TerminalText(c.in, TextLayout::kKept), c.message);
  }
}

}  // namespace
