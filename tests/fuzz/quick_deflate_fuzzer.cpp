// Differential fuzz target of the quick zlib encoder: zlib must inflate whatever it makes of the
// input back to the input, from a stream no larger than the bound its buffer was sized by.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quick_deflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string stream = grendlock::quickZlib(data, size);
  std::vector<unsigned char> back(size + 1);
  uLongf length = back.size();
  const int status = uncompress(back.data(), &length, reinterpret_cast<const Bytef*>(stream.data()),
                                stream.size());
  if (status != Z_OK || length != size ||
      (size != 0 && std::memcmp(back.data(), data, size) != 0)) {
    std::fprintf(stderr, "zlib inflated another thing (status %d, %lu of %zu bytes)\n", status,
                 static_cast<unsigned long>(length), size);
    std::abort();
  }
  if (stream.size() > size + size / 4096 + 1024) {
    std::fprintf(stderr, "a stream of %zu bytes for %zu\n", stream.size(), size);
    std::abort();
  }
  return 0;
}
