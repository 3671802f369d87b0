// Tests of the strided-array conversion: every layout reads the bits of an aligned copy, the
// counts the guards rely on, and the sizes that are refused before anything is allocated.
#include "array_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "fixtures.h"

using namespace grendlock;

namespace {

using fixtures::depths;
using fixtures::sameBits;

// Checks the conversion of strided arrays to depth images on small inputs. One helper lays values
// out with awkward strides, alignment, byte order or a mask, another packs the same values in
// aligned row-major order, and converting both must give the same bits and counts. Further tests
// pin single depths, the counts, the refused sizes and the conditions for reading in place against
// results written by hand. The helpers own the bytes their arrays point into, so each must outlive
// the use of its array.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

size_t sizeOf(ElementType type) {
  return type == ElementType::UInt16 ? 2 : type == ElementType::Float32 ? 4 : 8;
}

// The bytes of `value` as an element of `type`, in the other byte order when `swapped`.
void storeElement(unsigned char* at, ElementType type, double value, bool swapped) {
  // Eight bytes hold the widest element, a double; narrower types fill only the first `size` of
  // them.
  unsigned char bytes[8];
  const size_t size = sizeOf(type);
  if (type == ElementType::UInt16) {
    // The cast is defined only for values from 0 to 65535 after truncation, which the callers keep
    // to for this type.
    const auto v = static_cast<uint16_t>(value);
    std::memcpy(bytes, &v, size);
  } else if (type == ElementType::Float32) {
    const auto v = static_cast<float>(value);
    std::memcpy(bytes, &v, size);
  } else {
    std::memcpy(bytes, &value, size);
  }
  // Copying byte by byte lets `at` have any alignment. Swapping takes the bytes from the far end:
  // on a little-endian machine 0x1234 is stored as 34 12, and swapped as 12 34.
  for (size_t k = 0; k < size; ++k) at[k] = bytes[swapped ? size - 1 - k : k];
}

// An array placed in a byte buffer of its own as a layout asks.
struct Layout {
  const char* name;
  size_t misalign;      // bytes past an aligned start
  int64_t gap;          // elements from one column to the next
  bool reverseRows;     // negative row stride
  bool reverseColumns;  // negative column stride
  bool swapped;
  bool broadcastRows;  // row stride 0: every row is the first
  bool masked;
};

// Don't copy one of these: the copy gets buffers of its own, but its `array` would still point
// into the original's.
class Placed {
 public:
  Placed(const Layout& layout, ElementType type, int64_t rows, int64_t columns,
         const std::vector<double>& values, const std::vector<unsigned char>& mask)
      : bytes_(static_cast<size_t>(rows * (columns * layout.gap + 3)) * 8 + 64),
        maskBytes_(static_cast<size_t>(rows * columns) * 3 + 8) {
    const auto size = static_cast<int64_t>(sizeOf(type));
    const int64_t columnStep = size * layout.gap;
    // Three spare elements end each row, so unless rows are broadcast the stride differs from the
    // packed width: uint16 with 5 columns and a gap of 3 steps 6 bytes a column and 36 a row.
    const int64_t rowStep = layout.broadcastRows ? 0 : columnStep * columns + 3 * size;
    // The origin is the address of element (0, 0), not the lowest address. With 4 reversed rows of
    // 36 bytes it lies 108 bytes up, and row 3, at three negative strides from it, comes back to
    // the start of the data.
    unsigned char* origin = bytes_.data() + 16 + layout.misalign +
                            (layout.reverseRows ? (rows - 1) * rowStep : 0) +
                            (layout.reverseColumns ? (columns - 1) * columnStep : 0);
    array.data = origin;
    array.type = type;
    array.byteSwapped = layout.swapped;
    array.rows = rows;
    array.columns = columns;
    array.rowStride = layout.reverseRows ? -rowStep : rowStep;
    array.columnStride = layout.reverseColumns ? -columnStep : columnStep;
    // Broadcast rows write the same bytes for every v, so each takes the first row's values;
    // indexing by v would leave the last row's there and disagree with the reference.
    for (int64_t v = 0; v < rows; ++v)
      for (int64_t u = 0; u < columns; ++u)
        storeElement(origin + v * array.rowStride + u * array.columnStride, type,
                     values[static_cast<size_t>(layout.broadcastRows ? u : v * columns + u)],
                     layout.swapped);
    if (layout.masked) {  // column-major, one byte apart from the next row's
      // Pixel (v, u) has its mask byte at 1 + v + u * (rows + 1): for 4 x 4, pixel (3, 1) is at 9.
      // The order differs from the data's, so mixing up the two strides would show. An unmasked
      // layout never reads `mask`, which may then be empty.
      array.mask = maskBytes_.data() + 1;
      array.maskRowStride = 1;
      array.maskColumnStride = rows + 1;
      for (int64_t v = 0; v < rows; ++v)
        for (int64_t u = 0; u < columns; ++u)
          maskBytes_[static_cast<size_t>(1 + v + u * (rows + 1))] =
              mask[static_cast<size_t>(v * columns + u)];
    }
  }
  StridedArray array;

 private:
  std::vector<unsigned char> bytes_;
  std::vector<unsigned char> maskBytes_;
};

// A plain aligned array of `type` in row-major order, as the reference.
struct Plain {
  Plain(ElementType type, int64_t rows, int64_t columns, const std::vector<double>& values)
      : packed(values.size() + 1) {  // doubles: aligned for any element
    const auto size = static_cast<int64_t>(sizeOf(type));
    auto* out = reinterpret_cast<unsigned char*>(packed.data());
    // Elements are packed at their own size, not one to a double: three floats fill the first 12
    // bytes.
    for (size_t i = 0; i < values.size(); ++i)
      storeElement(out + i * static_cast<size_t>(size), type, values[i], false);
    array.data = packed.data();
    array.type = type;
    array.rows = rows;
    array.columns = columns;
    array.rowStride = columns * size;
    array.columnStride = size;
  }
  std::vector<double> packed;
  StridedArray array;
};

// Values of every kind a depth map holds: depths, the hole markers, negatives, huge and tiny.
std::vector<double> mixedValues(std::mt19937& rng, ElementType type, size_t count) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> values(count);
  const double specials[] = {0.0, -0.0, -1.0, -3.5, kNaN, kInf, -kInf, 1e-9, 1e6, 1e300, 1e-50};
  for (double& v : values) {
    if (type == ElementType::UInt16) {
      // A draw below 1 gives floor values of 0 to 65534, so adding 1 stays within uint16; about a
      // fifth of the samples are 0, the hole.
      v = unit(rng) < 0.2 ? 0.0 : std::floor(unit(rng) * 65535.0) + 1.0;
    } else if (unit(rng) < 0.3) {
      // The draw times 11 picks an index from 0 to 10; the modulo keeps it in bounds even if a
      // draw were rounded up to 1.
      v = specials[static_cast<size_t>(unit(rng) * 11) % 11];
    } else {
      v = unit(rng) * 90.0;
    }
  }
  return values;
}

bool sameCounts(const ConversionCounts& a, const ConversionCounts& b) {
  return a.pixels == b.pixels && a.holes == b.holes && a.masked == b.masked &&
         a.negative == b.negative && a.quantizedDepths == b.quantizedDepths &&
         a.aboveGrid == b.aboveGrid;
}

TEST(Conversion, EveryLayoutReadsTheBitsOfAnAlignedCopy) {
  const Layout layouts[] = {
      {"misaligned by one byte", 1, 1, false, false, false, false, false},
      {"misaligned by two bytes", 2, 1, false, false, false, false, false},
      {"columns apart", 0, 3, false, false, false, false, false},
      {"reversed rows", 0, 1, true, false, false, false, false},
      {"reversed columns, misaligned", 3, 1, false, true, false, false, false},
      {"other byte order", 0, 1, false, false, true, false, false},
      {"other byte order, misaligned, reversed", 1, 2, true, true, true, false, false},
      {"rows broadcast", 0, 1, false, false, false, true, false},
  };
  std::mt19937 rng(11);
  for (const ElementType type : {ElementType::UInt16, ElementType::Float32, ElementType::Float64}) {
    for (const Layout& layout : layouts) {
      // Widths below, at and past the four- and sixteen-wide steps.
      for (const int64_t columns : {1, 5, 16, 37}) {
        const int64_t rows = 4;
        std::vector<double> values = mixedValues(rng, type, static_cast<size_t>(rows * columns));
        // With a row stride of 0 the placed array shows its first row four times, so the packed
        // reference must repeat it. Starting at row 1 avoids copying the first row onto itself.
        if (layout.broadcastRows)
          for (int64_t v = 1; v < rows; ++v)
            std::copy(values.begin(), values.begin() + columns, values.begin() + v * columns);
        const Placed placed(layout, type, rows, columns, values, {});
        const Plain plain(type, rows, columns, values);
        for (const bool quantize : {false, true}) {
          SCOPED_TRACE(std::string(layout.name) + ", " + std::to_string(columns) + " columns" +
                       (quantize ? ", quantized" : ""));
          ConversionCounts expected, got, filledCounts;
          // The expected image comes from convertArray too, so this test proves only that the
          // layouts agree; ValuesBecomeTheCoresDepths pins the depths themselves.
          const DepthImage reference = convertArray(plain.array, quantize, expected);
          const DepthImage image = convertArray(placed.array, quantize, got);
          EXPECT_TRUE(sameBits(depths(image), depths(reference)));
          EXPECT_TRUE(sameCounts(got, expected));
          // Converting and filling in one call must equal converting and then filling. Its counts
          // are still those of the unfilled image, so the holes it filled are reported.
          DepthImage filled = reference.copy();
          filled.fillHoles();
          EXPECT_TRUE(sameBits(depths(convertArrayFilled(placed.array, quantize, filledCounts)),
                               depths(filled)));
          EXPECT_TRUE(sameCounts(filledCounts, expected));
        }
      }
    }
  }
}

TEST(Conversion, ValuesBecomeTheCoresDepths) {
  struct Case {
    ElementType type;
    bool quantize;
    double value;
    float depth;
  };
  const float hole = -1.0f;
  // A uint16 sample is in steps of 1/256: 65535 gives 255.99609375. Quantizing puts floating-point
  // depths on the same grid, limited to samples 1 to 65535, so that 1e-9 doesn't turn into a hole
  // and 1e6 ends at the top sample.
  const Case cases[] = {
      {ElementType::UInt16, false, 0, hole},
      {ElementType::UInt16, false, 1, 0.00390625f},
      {ElementType::UInt16, false, 65535, 255.99609375f},
      {ElementType::Float32, false, 2.5, 2.5f},
      {ElementType::Float32, false, 0.0, hole},
      {ElementType::Float32, false, -0.0, hole},
      {ElementType::Float32, false, kNaN, hole},
      {ElementType::Float32, false, kInf, hole},
      {ElementType::Float32, false, -3.0, hole},
      {ElementType::Float64, false, 1e-50, hole},  // 0 once float
      {ElementType::Float64, false, 1e300, hole},  // infinite once float
      {ElementType::Float64, false, 0.1, 0.1f},
      {ElementType::Float64, true, 1e-9, 0.00390625f},      // rounds to 0, kept at sample 1
      {ElementType::Float64, true, 2.5 / 256, 2 / 256.0f},  // half to even
      {ElementType::Float64, true, 3.5 / 256, 4 / 256.0f},
      {ElementType::Float64, true, 1e6, 255.99609375f},
      {ElementType::Float32, true, 1e6, 255.99609375f},
      {ElementType::Float64, true, -2.0, hole},
      {ElementType::UInt16, true, 7, 7 / 256.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Plain plain(c.type, 1, 1, {c.value});
    ConversionCounts counts;
    const DepthImage image = convertArray(plain.array, c.quantize, counts);
    EXPECT_TRUE(sameBits(depths(image), {c.depth}));
    // Holes are the only negative depths in the table, so the sign of the expected depth also
    // tells the expected count.
    EXPECT_EQ(counts.holes, c.depth < 0 ? 1u : 0u);
  }
}

TEST(Conversion, CountsWhatTheGuardsRead) {
  // Negative values other than -1 (and -inf with them); 0, -0, NaN, +inf and -1 are hole markers.
  const std::vector<double> values = {-0.5, -1.0, 0.0, -0.0, kNaN, kInf, -kInf, -1e-7,
                                      3.0,  300., 1e5, 2.0,  -2.0, 1.0,  0.5,   255.998};
  const std::vector<unsigned char> mask = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0};
  const Layout plainLayout = {"plain", 0, 1, false, false, false, false, false};
  const Layout maskedLayout = {"masked", 0, 1, false, false, false, false, true};
  for (const ElementType type : {ElementType::Float32, ElementType::Float64}) {
    // The mask is passed but this layout doesn't use it, so the counts below are those of the bare
    // values.
    const Placed plain(plainLayout, type, 4, 4, values, mask);
    ConversionCounts counts;
    convertArray(plain.array, true, counts);
    EXPECT_EQ(counts.pixels, 16u);
    // Indices 0 to 7 and 12 are holes, which leaves seven depths. Of those nine, -0.5, -inf, -1e-7
    // and -2.0 count as negative.
    EXPECT_EQ(counts.holes, 9u);
    EXPECT_EQ(counts.masked, 0u);
    EXPECT_EQ(counts.negative, 4u);
    EXPECT_EQ(counts.quantizedDepths, 7u);
    // 255.998 * 256 is 65535.488, which rounds down to the top sample and so isn't above the grid.
    EXPECT_EQ(counts.aboveGrid, 2u);  // 300 and 1e5, not 255.998, which rounds to 65535
    ConversionCounts unrounded;
    convertArray(plain.array, false, unrounded);
    // Negatives are counted whether or not the depths are quantized; the two grid counts stay 0
    // without it.
    EXPECT_EQ(unrounded.negative, 4u);
    EXPECT_EQ(unrounded.aboveGrid + unrounded.quantizedDepths, 0u);

    // Masked pixels are holes whatever they hold, and not counted as negative.
    const Placed masked(maskedLayout, type, 4, 4, values, mask);
    ConversionCounts maskedCounts;
    const DepthImage image = convertArray(masked.array, true, maskedCounts);
    // The mask covers index 12, a hole already, and 13, a depth of 1.0. So holes rise by one, both
    // count as masked, and -2.0 drops out of the negatives.
    EXPECT_EQ(maskedCounts.holes, 10u);
    EXPECT_EQ(maskedCounts.masked, 2u);
    EXPECT_EQ(maskedCounts.negative, 3u);
    EXPECT_EQ(image.data()[13], -1.0f);

    // With the scored pixels given, only the depths there count.
    const DepthImage scored =
        fixtures::imageOf(4, 4, {1, 1, 1, 1, 1, 1, 1, 1, -1, 1, -1, 1, 1, 1, 1, 1});
    ConversionCounts atScored;
    convertArray(plain.array, true, atScored, &scored);
    // The scored image has holes at indices 8 and 10, so 3.0 and 1e5 drop out: five of seven
    // depths remain, and 300 is the one left above the grid.
    EXPECT_EQ(atScored.quantizedDepths, 5u);
    EXPECT_EQ(atScored.aboveGrid, 1u);
  }
  const Plain samples(ElementType::UInt16, 1, 3, {0, 70, 65535});
  ConversionCounts counts;
  convertArray(samples.array, true, counts);
  EXPECT_EQ(counts.holes, 1u);
  // A uint16 sample is on the grid already, so even 65535 isn't above it.
  EXPECT_EQ(counts.negative + counts.aboveGrid, 0u);
}

TEST(Conversion, RefusesSizesADepthImageCantHaveBeforeAllocating) {
  EXPECT_TRUE(fitsDepthImage(0, 0));
  EXPECT_TRUE(fitsDepthImage(INT32_MAX, 1));
  EXPECT_TRUE(fitsDepthImage(INT32_MAX, INT32_MAX));  // 64-bit size_t holds it
  // 2^31 is one past INT32_MAX, the largest side accepted.
  EXPECT_FALSE(fitsDepthImage(int64_t{1} << 31, 1));
  EXPECT_FALSE(fitsDepthImage(1, (int64_t{1} << 32) + 2));
  EXPECT_FALSE(fitsDepthImage(-1, 4));
  // A single element seen (2^32 + 2) x 3 times through zero strides: cut to 32 bits it would be 2
  // rows, and the buffer for them overrun.
  const uint16_t sample = 256;
  StridedArray huge;
  huge.data = &sample;
  huge.type = ElementType::UInt16;
  huge.rows = (int64_t{1} << 32) + 2;
  huge.columns = 3;
  ConversionCounts counts;
  EXPECT_THROW(convertArray(huge, false, counts), std::invalid_argument);
  EXPECT_THROW(convertArrayFilled(huge, false, counts), std::invalid_argument);
  EXPECT_THROW(hasHole(huge), std::invalid_argument);
  // The in-place question is answered with false instead of an exception.
  EXPECT_FALSE(readableInPlace(huge));
}

TEST(Conversion, InPlaceOnlyForAlignedPackedNativeFloats) {
  // Only the address and the layout matter to this test; the zeros are never read as depths.
  alignas(16) float buffer[16] = {};
  StridedArray plain;
  plain.data = buffer;
  plain.rows = 3;
  plain.columns = 4;
  // Four floats of 4 bytes make a packed row of 16 bytes, the baseline that each change below
  // breaks in one way.
  plain.rowStride = 16;
  plain.columnStride = 4;
  EXPECT_TRUE(readableInPlace(plain));
  struct Change {
    const char* name;
    void (*apply)(StridedArray&);
  };
  const Change changes[] = {
      {"misaligned", [](StridedArray& a) { a.data = static_cast<const char*>(a.data) + 1; }},
      {"row gap", [](StridedArray& a) { a.rowStride = 20; }},
      {"columns apart", [](StridedArray& a) { a.columnStride = 8; }},
      {"reversed", [](StridedArray& a) { a.columnStride = -4; }},
      {"swapped", [](StridedArray& a) { a.byteSwapped = true; }},
      {"float64", [](StridedArray& a) { a.type = ElementType::Float64; }},
      {"masked", [](StridedArray& a) { a.mask = static_cast<const unsigned char*>(a.data); }},
  };
  for (const Change& change : changes) {
    // Each change starts from a fresh copy, so a refusal has a single cause.
    StridedArray a = plain;
    change.apply(a);
    EXPECT_FALSE(readableInPlace(a)) << change.name;
  }
  StridedArray column = plain;  // a single column's stride doesn't matter
  column.columns = 1;
  column.rowStride = 4;
  // With one column this stride is never stepped, while the row stride of 4 is still the packed
  // width of one float.
  column.columnStride = 1000;
  EXPECT_TRUE(readableInPlace(column));
}

TEST(Conversion, HasHoleByTheConversionsRule) {
  const Plain full(ElementType::Float32, 2, 3, {1, 2, 3, 4, 5, 6});
  EXPECT_FALSE(hasHole(full.array));
  for (const double hole : {0.0, -1.0, kNaN, kInf}) {
    // The hole comes last, so a search that stops short of the final element fails here.
    const Plain holey(ElementType::Float32, 2, 3, {1, 2, 3, 4, 5, hole});
    EXPECT_TRUE(hasHole(holey.array)) << hole;
  }
  const Layout maskedLayout = {"masked", 0, 1, false, false, false, false, true};
  // Every value is a valid depth, so only the masked pixel (1, 1) can make the answer true.
  const Placed masked(maskedLayout, ElementType::Float32, 2, 3, {1, 2, 3, 4, 5, 6},
                      {0, 0, 0, 0, 1, 0});
  EXPECT_TRUE(hasHole(masked.array));
}

}  // namespace
