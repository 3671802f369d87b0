// Tests of base64 against RFC 4648's own examples and every padding on all byte values.
#include "base64.h"

#include <gtest/gtest.h>

#include <string>

using binding::base64;

namespace {

TEST(Base64, TheRfcsExamplesAndEveryByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64(bytes), text) << bytes;
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // The 256 bytes 0 to 255 in order, as Python's base64.b64encode(bytes(range(256))) gives them.
  const std::string expected =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
      "P0BBQkNERU"
      "ZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+"
      "AgYKDhIWGh4iJiouM"
      "jY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/"
      "wMHCw8TFxsfIycrLzM3Oz9DR0t"
      "PU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
  EXPECT_EQ(base64(all), expected);
  EXPECT_EQ(base64(all.substr(0, 254)), expected.substr(0, 336) + "/P0=");
  EXPECT_EQ(base64(all.substr(0, 253)), expected.substr(0, 336) + "/A==");
}

}  // namespace
