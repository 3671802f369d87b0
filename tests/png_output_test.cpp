// Tests of the PNG encoder: libpng's bytes as png++ wrote them, the quick encoding read back,
// libpng's refusals, and a picture written into a file as the products are.
#include "png_output.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <sstream>

#include "fixtures.h"
#include "reference_model.h"

using namespace grendlock;

namespace {

using fixtures::imageOf;
using fixtures::randomDepths;
using fixtures::TempDir;

std::vector<uint8_t> rgbBytes(const png::image<png::rgb_pixel>& picture) {
  std::vector<uint8_t> bytes;
  for (size_t v = 0; v < picture.get_height(); ++v)
    for (size_t u = 0; u < picture.get_width(); ++u) {
      const png::rgb_pixel p = picture.get_pixel(u, v);
      bytes.insert(bytes.end(), {p.red, p.green, p.blue});
    }
  return bytes;
}

std::vector<std::string> chunkTypes(const std::string& file) {
  std::vector<std::string> types;
  for (size_t at = 8; at + 8 <= file.size();) {
    const auto* b = reinterpret_cast<const unsigned char*>(file.data() + at);
    const size_t length = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
    types.push_back(file.substr(at + 4, 4));
    at += 12 + length;
  }
  return types;
}

// png++'s writer on the same pixels: what the products were always encoded with.
std::string pngppBytes(const Picture& picture) {
  png::image<png::rgb_pixel> image(picture.width(), picture.height());
  for (size_t v = 0; v < picture.height(); ++v)
    for (size_t u = 0; u < picture.width(); ++u) {
      const Rgb p = picture.pixel(u, v);
      image.set_pixel(u, v, png::rgb_pixel(p.red, p.green, p.blue));
    }
  std::ostringstream out(std::ios::binary);
  image.write_stream(out);
  return out.str();
}

TEST(EncodePng, PlainRgbFileThatReadsBack) {
  TempDir dir;
  std::mt19937 rng(9);
  const std::vector<float> d = randomDepths(rng, 31, 17, 0.3);
  fixtures::writePicture(colorPicture(imageOf(31, 17, d), 40.0f), dir / "c.png");
  const std::string bytes = fixtures::readFile(dir / "c.png");
  EXPECT_EQ(chunkTypes(bytes), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  const auto* ihdr = reinterpret_cast<const unsigned char*>(bytes.data() + 16);
  EXPECT_EQ(ihdr[8], 8);   // bit depth
  EXPECT_EQ(ihdr[9], 2);   // RGB
  EXPECT_EQ(ihdr[12], 0);  // not interlaced
  png::image<png::rgb_pixel> back(dir / "c.png");
  EXPECT_EQ(rgbBytes(back), model::colorPixels(d, 31, 17, 40.0f));
}

// Pictures from one pixel to rows longer than a deflate window and pictures of many IDAT chunks:
// drawn depths, error classes and grey levels, noise and black.
std::vector<Picture> picturesOfEverySize(unsigned seed) {
  std::mt19937 rng(seed);
  const size_t sizes[][2] = {{1, 1}, {2, 1}, {1, 3}, {3, 3}, {31, 17}, {1216, 352}, {11000, 2}};
  std::vector<Picture> pictures;
  for (const auto& size : sizes) {
    const auto w = static_cast<int32_t>(size[0]), h = static_cast<int32_t>(size[1]);
    const DepthImage depths = imageOf(w, h, randomDepths(rng, w, h, 0.1));
    const DepthImage flat(w, h, 7.0f);
    Picture noise(size[0], size[1]);
    for (size_t v = 0; v < size[1]; ++v)
      for (size_t u = 0; u < 3 * size[0]; ++u) noise.row(v)[u] = static_cast<unsigned char>(rng());
    pictures.push_back(colorPicture(depths, 0.0f));
    pictures.push_back(errorPicture(depths, flat, true));
    pictures.push_back(errorPicture(depths, flat, false));
    pictures.push_back(std::move(noise));
    pictures.push_back(Picture(size[0], size[1]));
  }
  return pictures;
}

// Byte for byte what png++'s writer makes of the same pixels (libpng's defaults, nothing set):
// the products' files depend on every filter and compression choice.
TEST(EncodePng, SameBytesAsPngpp) {
  for (const Picture& picture : picturesOfEverySize(21)) {
    SCOPED_TRACE(::testing::Message() << picture.width() << " x " << picture.height());
    EXPECT_EQ(encodePng(picture), pngppBytes(picture));
  }
}

// The quick encoding read back by libpng, of RGB and of grey: the very pixels, in a file of the
// three chunks libpng writes.
TEST(EncodePng, QuickFilesReadBackAsThePicture) {
  for (const Picture& picture : picturesOfEverySize(23)) {
    SCOPED_TRACE(::testing::Message() << picture.width() << " x " << picture.height());
    const std::string bytes = encodePng(picture, kQuickPng);
    EXPECT_EQ(chunkTypes(bytes), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    std::istringstream in(bytes, std::ios::binary);
    const png::image<png::rgb_pixel> back(in);
    EXPECT_EQ(rgbBytes(back), picture.bytes());
    // Its red channel as a grey file.
    std::vector<uint8_t> grey;
    for (size_t k = 0; k < picture.bytes().size(); k += 3) grey.push_back(picture.bytes()[k]);
    const std::string greyBytes =
        encodeQuickGreyPng(grey.data(), picture.width(), picture.height());
    EXPECT_EQ(chunkTypes(greyBytes), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    std::istringstream greyIn(greyBytes, std::ios::binary);
    const png::image<png::gray_pixel> greyBack(greyIn);
    std::vector<uint8_t> greyRead;
    for (size_t v = 0; v < greyBack.get_height(); ++v)
      for (size_t u = 0; u < greyBack.get_width(); ++u)
        greyRead.push_back(greyBack.get_pixel(u, v));
    EXPECT_EQ(greyRead, grey);
  }
  EXPECT_THROW(encodePng(Picture(), kQuickPng), std::runtime_error);
  EXPECT_THROW(encodeQuickGreyPng(nullptr, 0, 4), std::runtime_error);
}

// The quick encoding is what the report's size and time were measured with: every row "sub"
// filtered, the stream at the fastest level (its header says so), and the 12 bytes of the end
// chunk as every writer ends a file. Pixels read back the same either way, so only this sees a
// slower level, another filter or a stray byte in the end chunk.
TEST(EncodePng, QuickFilesAreSubFilteredAtTheFastestLevel) {
  std::mt19937 rng(3);
  for (const size_t channels : {size_t{1}, size_t{3}}) {
    // Equal rows, which libpng would "up"-filter, and noise across each.
    const size_t w = 37, h = 9;
    std::vector<uint8_t> row(channels * w);
    for (uint8_t& b : row) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> pixels;
    for (size_t v = 0; v < h; ++v) pixels.insert(pixels.end(), row.begin(), row.end());
    std::string file;
    if (channels == 1) {
      file = encodeQuickGreyPng(pixels.data(), w, h);
    } else {
      Picture picture(w, h);
      std::copy(pixels.begin(), pixels.end(), picture.row(0));
      file = encodePng(picture, kQuickPng);
    }
    SCOPED_TRACE(channels);
    std::string stream;
    for (size_t at = 8; at + 12 <= file.size();) {
      const auto* b = reinterpret_cast<const unsigned char*>(file.data() + at);
      const size_t length =
          (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
      if (file.compare(at + 4, 4, "IDAT") == 0) stream += file.substr(at + 8, length);
      at += 12 + length;
    }
    ASSERT_GE(stream.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(stream[1]) >> 6, 0);  // FLEVEL: the fastest
    std::vector<unsigned char> rows((channels * w + 1) * h + 1);
    uLongf size = rows.size();
    ASSERT_EQ(uncompress(rows.data(), &size, reinterpret_cast<const Bytef*>(stream.data()),
                         static_cast<uLong>(stream.size())),
              Z_OK);
    ASSERT_EQ(size, (channels * w + 1) * h);
    for (size_t v = 0; v < h; ++v) EXPECT_EQ(rows[v * (channels * w + 1)], 1) << "row " << v;
    const std::string end("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    ASSERT_GE(file.size(), end.size());
    EXPECT_EQ(file.substr(file.size() - end.size()), end);
  }
}

// A picture libpng refuses gives libpng's own text, as png++ passed it on.
TEST(EncodePng, RefusalsCarryLibpngsText) {
  std::string pngpp;
  try {
    pngppBytes(Picture());
  } catch (const png::error& e) {
    pngpp = e.what();
  }
  ASSERT_FALSE(pngpp.empty());
  try {
    encodePng(Picture());
    ADD_FAILURE() << "an empty picture was encoded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), pngpp);
  }
}

TEST(WritePicture, FailuresThrow) {
  TempDir dir;
  const Picture picture(4, 4);
  EXPECT_THROW(fixtures::writePicture(picture, dir / "missing/x.png"), std::system_error);
  // A file that can't be written in full (beyond a size limit, in a child) throws, and the
  // file that was there stays as it was, with nothing cut beside it.
  fixtures::writeFile(dir / "x.png", "earlier");
  const pid_t child = ::fork();
  if (child == 0) {
    fixtures::fileSizeLimit(20)();
    ::signal(SIGXFSZ, SIG_IGN);  // this child is the writing program
    try {
      fixtures::writePicture(picture, dir / "x.png");
    } catch (const std::system_error&) {
      ::_exit(0);
    } catch (...) {
    }
    ::_exit(1);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(fixtures::readFile(dir / "x.png"), "earlier");
  DIR* listing = ::opendir(dir.path().c_str());
  ASSERT_NE(listing, nullptr);
  int entries = 0;
  while (::readdir(listing) != nullptr) ++entries;
  ::closedir(listing);
  EXPECT_EQ(entries, 3);  // ".", ".." and x.png
}

}  // namespace
