// The command line's console writer and its one report of a standard output that fails.
#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace grendlock {

namespace {

void appendEscaped(std::string& out, unsigned code) {
  if (code == '\t' || code == '\n' || code == '\r') {
    out += code == '\t' ? "\\t" : code == '\n' ? "\\n" : "\\r";
    return;
  }
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02x", code);
  out += text;
}

// The length of the valid UTF-8 sequence at `at` (at most `left` bytes), with its code point; 0
// when it isn't one (a stray byte, an overlong form, a surrogate, beyond U+10FFFF).
size_t utf8Sequence(const unsigned char* at, size_t left, unsigned& code) {
  const unsigned lead = at[0];
  const size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length == 0 || length > left || lead > 0xf4) return 0;
  code = lead & (0x7f >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((at[k] & 0xc0) != 0x80) return 0;
    code = code << 6 | (at[k] & 0x3f);
  }
  static const unsigned kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kLeast[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

}  // namespace

std::string terminalText(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  for (size_t i = 0; i < line.size();) {
    const unsigned byte = bytes[i];
    unsigned code = 0;
    const size_t length = byte >= 0x80 ? utf8Sequence(bytes + i, line.size() - i, code) : 0;
    if (length > 0) {  // a character: only the C1 controls among them are escaped
      if (code <= 0x9f)
        appendEscaped(out, code);
      else
        out.append(line, i, length);
      i += length;
      continue;
    }
    // A byte alone: ASCII, or one that is no UTF-8 (a name in another encoding).
    if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && byte <= 0x9f))
      appendEscaped(out, byte);
    else
      out += static_cast<char>(byte);
    ++i;
  }
  return out;
}

void printLine(const std::string& line) {
  const bool wasGood = !std::cout.fail();
  // Names reach the console: on a terminal their control characters are shown, not obeyed.
  std::cout << (::isatty(STDOUT_FILENO) ? terminalText(line) : line) << std::endl;
  if (wasGood && std::cout.fail()) {
    const int error = errno;
    std::cerr << "ERROR: Couldn't write to standard output: " << std::strerror(error) << std::endl;
  }
}

bool consoleFailed() { return std::cout.fail(); }

}  // namespace grendlock
