// The malloc'd depth buffer that DepthImage owns, for the files that build one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace grendlock {

struct FreeDepths {
  void operator()(float* p) const { std::free(p); }
};
using DepthBuffer = std::unique_ptr<float, FreeDepths>;

// Room for `count` depths; null for none. Throws std::bad_alloc when memory runs out.
inline float* allocateDepths(size_t count) {
  if (count == 0) return nullptr;
  if (count > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
  auto* p = static_cast<float*>(std::malloc(count * sizeof(float)));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace grendlock
