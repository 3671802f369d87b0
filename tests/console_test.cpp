// Tests of what the console shows on a terminal: control characters escaped, all else kept.
#include "console.h"

#include <gtest/gtest.h>

#include <string>

using grendlock::terminalText;

namespace {

TEST(TerminalText, EscapesControlsAndKeepsEveryOtherByte) {
  const struct {
    std::string line, shown;
  } cases[] = {
      {"Processing: 000001", "Processing: 000001"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"title\x1b]0;owned\x07 done", "title\\x1b]0;owned\\x07 done"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"\xc2\x9b"
       "31m",
       "\\x9b31m"},  // C1 CSI as UTF-8
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // é € 😀
      {"latin\xe9 \x9b", "latin\xe9 \\x9b"},          // not UTF-8: a lone C1 byte escaped
      {"\xe2\x82"
       "A",
       "\xe2\\x82A"},                     // a cut sequence: its bytes alone
      {"\xc0\x8a", "\xc0\\x8a"},          // overlong: no character
      {"\xed\xa0\x80", "\xed\xa0\\x80"},  // a surrogate: no character
      {"end\xc2", "end\xc2"},
      {"\xc2\x9f \xc2\xa0", "\\x9f \xc2\xa0"},  // the last C1 control; no-break space kept
      {"\xf4\x8f\xbf\xbf \xf4\x90\x80\x80",
       "\xf4\x8f\xbf\xbf \xf4\\x90\\x80\\x80"},  // U+10FFFF; beyond
  };
  for (const auto& c : cases) EXPECT_EQ(terminalText(c.line), c.shown) << c.line;
}

}  // namespace
