// Base64 of bytes, three bytes to four characters.
#include "base64.h"

#include <cstdint>

namespace binding {

std::string base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Unsigned, so that a byte above 127 does not turn negative where char is signed.
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t whole = bytes.size() / 3 * 3;
  // Rounded up to whole groups and prefilled with the padding: 4 bytes give 8 characters, and
  // empty input gives none.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = &out[0];
  for (size_t k = 0; k < whole; k += 3, o += 4) {
    const uint32_t v = (uint32_t{in[k]} << 16) | (uint32_t{in[k + 1]} << 8) | in[k + 2];
    o[0] = kDigits[v >> 18];
    o[1] = kDigits[(v >> 12) & 63];
    o[2] = kDigits[(v >> 6) & 63];
    o[3] = kDigits[v & 63];
  }
  const size_t rest = bytes.size() - whole;
  if (rest != 0) {
    // Absent bytes count as zero bits, and unwritten characters stay "=": the single byte "M" (77)
    // gives digits 19 and 16, "TQ==".
    const uint32_t v =
        (uint32_t{in[whole]} << 16) | (rest == 2 ? uint32_t{in[whole + 1]} << 8 : 0u);
    o[0] = kDigits[v >> 18];
    o[1] = kDigits[(v >> 12) & 63];
    if (rest == 2) o[2] = kDigits[(v >> 6) & 63];
  }
  return out;
}

}  // namespace binding
