// Whether the SSE2 paths are built; a scalar build (GRENDLOCK_SCALAR) shows they give the same
// bits.
#pragma once

#if defined(__SSE2__) && !defined(GRENDLOCK_SCALAR)
#define GRENDLOCK_SSE2 1
#include <emmintrin.h>
#endif
