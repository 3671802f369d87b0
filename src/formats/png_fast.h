// The fast decoding path for the plainest PNGs (16-bit gray, one image, nothing else): the loader
// tries it before libpng, and libpng decides every file it does not take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace grendlock {

class PairBuffers;

// A run of compressed bytes: one IDAT chunk's data.
struct ByteRange {
  const unsigned char* data;
  size_t size;
};

// Inflates the zlib stream cut into `pieces` (in order) into exactly `size` bytes at `out`, with
// the project's inflater (see inflate.h): true only when zlib would end the stream there, with
// these bytes, using every byte of every piece and its checksum right, and the stream declares
// the full 32 KiB window (with less, libpng's row-by-row inflate refuses matches that reach back
// further). False leaves the file to libpng, and so to zlib. The inflater must refuse every
// stream zlib refuses, since the path must refuse what libpng refuses: libdeflate, whose
// checksums this path uses, is no such inflater, as it scores streams zlib rejects (a lone
// distance codeword's unassigned half, HLIT above 286, ...; tests/make_bad_inputs.py's
// unassigned_distance_codeword.png holds the first refused). With `buffers`, the pieces are
// joined in a buffer from there.
bool inflateExactly(const ByteRange* pieces, size_t count, unsigned char* out, size_t size,
                    PairBuffers* buffers = nullptr);

// Undoes PNG row filter `filter` (0 to 4) of one row of 16-bit gray samples, `bytes` bytes, in
// place; `previous` is the row above, already unfiltered (zeros for the first row).
void unfilterRow(unsigned filter, unsigned char* row, const unsigned char* previous, size_t bytes);

// A plain 16-bit gray PNG, its image data inflated and checked, unfiltered row by row.
class PlainGray {
 public:
  // Takes the file only when it is exactly: the signature; an IHDR of 16-bit gray, compression 0,
  // filter 0, no interlace, within libpng's size limits and the loader's plausible-size bound;
  // one or more non-empty IDATs; an empty IEND, and nothing after it; every CRC right; and image
  // data that inflates (see inflateExactly) to exactly its filtered rows, each with a filter of
  // 0 to 4. False hands
  // the file to libpng, unchanged: any other chunk, order or doubt (and memory that runs out).
  // With `buffers`, the filtered rows' buffer comes from there and goes back there when this
  // decoder ends, or decodes again; they must outlive it.
  bool decode(const std::string& bytes, PairBuffers* buffers = nullptr);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

  // Writes the `width` depths of row v (a sample s becomes s / 256, 0 the invalid -1.0), as
  // libpng's samples would give them. Rows come in order, from 0: each is unfiltered from the
  // one above.
  void row(size_t v, float* depths);

 private:
  bool take(const std::string& bytes, PairBuffers* buffers);  // decode(), but throws bad_alloc

  // A std::malloc'd block that goes back to its PairBuffers, if any, or is freed.
  class Block {
   public:
    Block() = default;
    Block(size_t size, PairBuffers* buffers);  // throws std::bad_alloc
    Block(Block&& other) noexcept { *this = std::move(other); }
    Block& operator=(Block&& other) noexcept;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { release(); }
    unsigned char* get() const { return data_; }

   private:
    void release() noexcept;
    unsigned char* data_ = nullptr;
    size_t size_ = 0;
    PairBuffers* buffers_ = nullptr;
  };

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  size_t stride_ = 0;                       // a filter byte and the samples
  Block data_;                              // the filtered rows, unfiltered as they are read
  std::unique_ptr<unsigned char[]> zeros_;  // the row above the first
};

}  // namespace grendlock
