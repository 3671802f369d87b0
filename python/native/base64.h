// Base64 (RFC 4648, with padding) of bytes, for pictures carried inside a text file.
#pragma once

#include <string>

namespace binding {

// `bytes` in base64 with its "=" padding and no line breaks. Throws std::bad_alloc when memory
// runs out.
std::string base64(const std::string& bytes);

}  // namespace binding
