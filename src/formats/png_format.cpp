// The limits of the libpng the build links, read from its configuration once, here.
#include "png_format.h"

#include <png.h>

namespace grendlock {

#if defined(PNG_USER_WIDTH_MAX) && defined(PNG_USER_HEIGHT_MAX)
const uint32_t kLibpngWidthLimit = PNG_USER_WIDTH_MAX;
const uint32_t kLibpngHeightLimit = PNG_USER_HEIGHT_MAX;
#else
const uint32_t kLibpngWidthLimit = kPngLengthLimit;
const uint32_t kLibpngHeightLimit = kPngLengthLimit;
#endif
#if defined(PNG_USER_CHUNK_MALLOC_MAX) && PNG_USER_CHUNK_MALLOC_MAX > 0
const uint32_t kLibpngChunkLimit = PNG_USER_CHUNK_MALLOC_MAX;
#else
const uint32_t kLibpngChunkLimit = kPngLengthLimit;
#endif

}  // namespace grendlock
