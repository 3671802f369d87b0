// Tests of DepthImage: loading and the header probe on many PNG forms, copying, hole filling,
// colour rendering and the error image, the pixels checked against the independent model.
#include "depth_image.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "fixtures.h"
#include "reference_model.h"

namespace {

using fixtures::imageOf;
using fixtures::kNaN;
using fixtures::sameBits;
using fixtures::TempDir;

std::vector<float> depths(const DepthImage& image) {
  return std::vector<float>(image.data, image.data + image.pixelCount());
}

std::vector<uint8_t> rgbBytes(const png::image<png::rgb_pixel>& picture) {
  std::vector<uint8_t> bytes;
  for (size_t v = 0; v < picture.get_height(); ++v)
    for (size_t u = 0; u < picture.get_width(); ++u) {
      const png::rgb_pixel p = picture.get_pixel(u, v);
      bytes.insert(bytes.end(), {p.red, p.green, p.blue});
    }
  return bytes;
}

// Depth maps as files give them: multiples of 1/256 and -1.0 for holes, in blobs and rows.
std::vector<float> randomDepths(std::mt19937& rng, int w, int h, double holeShare) {
  std::vector<float> d(static_cast<size_t>(w) * static_cast<size_t>(h));
  std::uniform_int_distribution<int> sample(1, 65535);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (auto& x : d)
    x = unit(rng) < holeShare ? -1.0f : static_cast<float>(sample(rng)) * 0.00390625f;
  if (h > 2 && unit(rng) < 0.5) {  // an empty row now and then
    const int v = static_cast<int>(unit(rng) * h);
    for (int u = 0; u < w; ++u) d[static_cast<size_t>(v) * w + u] = -1.0f;
  }
  return d;
}

// ---------------------------------------------------------------- loading and the probe

TEST(Loading, SamplesBecomeDepths) {
  TempDir dir;
  const std::vector<uint16_t> samples = {0, 1, 256, 65535, 12345, 2};
  fixtures::writeGray16(dir / "d.png", 3, 2, samples);
  const DepthImage image(dir / "d.png");
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 2);
  const std::vector<float> expected = {
      -1.0f, 0.00390625f, 1.0f, 65535.0f / 256.0f, 12345.0f / 256.0f, 2.0f / 256.0f};
  EXPECT_TRUE(sameBits(depths(image), expected));
  EXPECT_EQ(image.data[5], 2.0f / 256.0f);  // column 2 of row 1
}

TEST(Loading, EverySampleMatchesTheModel) {
  TempDir dir;
  std::vector<uint16_t> samples(65536);
  for (size_t s = 0; s < samples.size(); ++s) samples[s] = static_cast<uint16_t>(s);
  fixtures::writeGray16(dir / "all.png", 256, 256, samples);
  const DepthImage image(dir / "all.png");
  for (size_t s = 0; s < samples.size(); ++s) {
    const float expected = model::sampleToDepth(samples[s]);
    ASSERT_EQ(std::memcmp(&image.data[s], &expected, sizeof expected), 0) << s;
  }
}

// Other PNG forms are converted as png++ converts them: 8-bit v becomes v * 256.
TEST(Loading, OtherFormsAreConvertedAndRefusedByTheProbe) {
  TempDir dir;
  struct Form {
    const char* name;
    std::function<void(const std::string&)> write;
    std::vector<float> expected;  // of a 2 x 1 image
  };
  const std::vector<Form> forms = {
      {"gray8.png",
       [](const std::string& p) {
         png::image<png::gray_pixel> i(2, 1);
         i[0][0] = 0;
         i[0][1] = 5;
         i.write(p);
       },
       {-1.0f, 5.0f}},
      {"gray1.png",
       [](const std::string& p) {
         png::image<png::gray_pixel_1> i(2, 1);
         i[0][0] = 0;
         i[0][1] = 1;
         i.write(p);
       },
       {-1.0f, 255.0f}},
      {"rgb8.png",
       [](const std::string& p) {
         png::image<png::rgb_pixel> i(2, 1);
         i[0][0] = png::rgb_pixel(0, 0, 0);
         i[0][1] = png::rgb_pixel(7, 7, 7);
         i.write(p);
       },
       {-1.0f, 7.0f}},
      {"rgb16.png",
       [](const std::string& p) {
         png::image<png::rgb_pixel_16> i(2, 1);
         i[0][0] = png::rgb_pixel_16(512, 512, 512);
         i[0][1] = png::rgb_pixel_16(0, 0, 0);
         i.write(p);
       },
       {2.0f, -1.0f}},
      {"gray_alpha16.png",
       [](const std::string& p) {
         png::image<png::ga_pixel_16> i(2, 1);
         i[0][0] = png::ga_pixel_16(256, 0);
         i[0][1] = png::ga_pixel_16(1, 65535);
         i.write(p);
       },
       {1.0f, 0.00390625f}},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    form.write(dir / form.name);
    const DepthImage image(dir / form.name);
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.height, 1);
    EXPECT_TRUE(sameBits(depths(image), form.expected));
    EXPECT_FALSE(imageFormat(dir / form.name, png::color_type_gray, 16, 2, 1));
  }
}

TEST(Loading, InterlacedFileIsReadWhole) {
  TempDir dir;
  png::image<png::gray_pixel_16> i(13, 11);
  for (size_t v = 0; v < 11; ++v)
    for (size_t u = 0; u < 13; ++u) i[v][u] = static_cast<uint16_t>(v * 13 + u);
  i.set_interlace_type(png::interlace_adam7);
  i.write(dir / "interlaced.png");
  const DepthImage image(dir / "interlaced.png");
  for (size_t k = 0; k < 13 * 11; ++k)
    ASSERT_EQ(image.data[k], model::sampleToDepth(static_cast<uint16_t>(k))) << k;
  EXPECT_TRUE(imageFormat(dir / "interlaced.png", png::color_type_gray, 16, 13, 11));
}

TEST(Probe, ComparesAllFourHeaderValues) {
  TempDir dir;
  fixtures::writeFlat16(dir / "g.png", 5, 4, 300);
  const std::string p = dir / "g.png";
  EXPECT_TRUE(imageFormat(p, png::color_type_gray, 16, 5, 4));
  EXPECT_FALSE(imageFormat(p, png::color_type_gray, 16, 6, 4));
  EXPECT_FALSE(imageFormat(p, png::color_type_gray, 16, 5, 5));
  EXPECT_FALSE(imageFormat(p, png::color_type_gray, 16, -1, 4));
  EXPECT_FALSE(imageFormat(p, png::color_type_gray, 8, 5, 4));
  EXPECT_FALSE(imageFormat(p, png::color_type_rgb, 16, 5, 4));
}

TEST(LoadingAndProbe, UnreadableFilesThrow) {
  TempDir dir;
  fixtures::writeFlat16(dir / "whole.png", 40, 30, 1000);
  const std::string whole = fixtures::readFile(dir / "whole.png");
  fixtures::writeFile(dir / "truncated.png", whole.substr(0, whole.size() / 2));
  fixtures::writeFile(dir / "header_only.png", whole.substr(0, 20));
  fixtures::writeFile(dir / "text.png", "this is not a picture\n");
  fixtures::writeFile(dir / "empty.png", "");

  try {
    DepthImage missing(dir / "missing.png");
    ADD_FAILURE() << "a missing file loaded";
  } catch (const png::std_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(dir / "missing.png: ", 0), 0u) << e.what();
  }
  EXPECT_THROW(imageFormat(dir / "missing.png", png::color_type_gray, 16, 1, 1), png::error);
  EXPECT_THROW(imageFormat(dir.path(), png::color_type_gray, 16, 1, 1), png::error);
  EXPECT_THROW(DepthImage{dir.path()}, std::exception);

  for (const char* name : {"truncated.png", "header_only.png", "text.png", "empty.png"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(DepthImage{dir / name}, png::error);
  }
  for (const char* name : {"header_only.png", "text.png", "empty.png"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(imageFormat(dir / name, png::color_type_gray, 16, 40, 30), png::error);
  }
  // The probe reads the header only, so a file cut in its pixel data still passes it.
  EXPECT_TRUE(imageFormat(dir / "truncated.png", png::color_type_gray, 16, 40, 30));
}

// PNG files assembled chunk by chunk, for defects a writer would never make.
std::string chunk(const std::string& type, const std::string& body, uint32_t claimed) {
  std::string c;
  for (int shift = 24; shift >= 0; shift -= 8) c += static_cast<char>((claimed >> shift) & 0xff);
  c += type + body;
  uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), static_cast<uInt>(4 + body.size()));
  for (int shift = 24; shift >= 0; shift -= 8) c += static_cast<char>((crc >> shift) & 0xff);
  return c;
}
std::string chunk(const std::string& type, const std::string& body) {
  return chunk(type, body, static_cast<uint32_t>(body.size()));
}
std::string header(uint32_t w, uint32_t h) {
  std::string b;
  for (uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xff);
  return chunk("IHDR", b + std::string("\x10\x00\x00\x00\x00", 5));
}
std::string pixels(const std::string& raw) {
  std::vector<Bytef> out(compressBound(raw.size()));
  uLongf size = out.size();
  compress(out.data(), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  return chunk("IDAT", std::string(out.begin(), out.begin() + static_cast<long>(size)));
}
const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

TEST(LoadingAndProbe, HostileChunks) {
  TempDir dir;
  const std::string row("\x00\x01\x00\x02\x00", 5);  // 2 x 1, samples 256 and 512
  const std::string iend = chunk("IEND", "");
  fixtures::writeFile(dir / "plain.png", kSignature + header(2, 1) + pixels(row) + iend);
  fixtures::writeFile(
      dir / "text_before_header.png",
      kSignature + chunk("tEXt", std::string("a\0b", 3)) + header(2, 1) + pixels(row) + iend);
  // A text chunk claiming a gigabyte in a file of a hundred bytes, before and after the pixels.
  fixtures::writeFile(
      dir / "huge_text.png",
      kSignature + header(2, 1) + chunk("tEXt", "ab", 0x3fffffff) + pixels(row) + iend);
  fixtures::writeFile(dir / "huge_text_at_end.png", kSignature + header(2, 1) + pixels(row) +
                                                        chunk("tEXt", "ab", 0x3fffffff) + iend);
  // Headers claiming far more pixels than the file could ever inflate to.
  fixtures::writeFile(dir / "bomb.png",
                      kSignature + header(100000, 100000) + pixels(std::string(1000, '\0')) + iend);
  fixtures::writeFile(dir / "bomb_wide.png",
                      kSignature + header(2000000000, 1) + pixels(row) + iend);
  // Files that end right after a chunk's length and type, the length claiming a gigabyte.
  const std::string cutHeader = chunk("tEXt", "ab", 0x3fffffff).substr(0, 8);
  fixtures::writeFile(dir / "cut_after_chunk_header.png", kSignature + header(2, 1) + cutHeader);
  fixtures::writeFile(dir / "cut_after_chunk_header_at_end.png",
                      kSignature + header(2, 1) + pixels(row) + cutHeader);

  const DepthImage plain(dir / "plain.png");
  EXPECT_TRUE(sameBits(depths(plain), {1.0f, 2.0f}));

  // Each load and probe runs in a child, whose peak memory shows what the attempt cost.
  enum Outcome { kFalse = 0, kTrue = 1, kThrows = 100 };
  struct Case {
    const char* name;
    Outcome probe;  // for a 2 x 1 gray 16-bit header; the loader throws for every one
  };
  const std::vector<Case> cases = {
      {"text_before_header.png", kThrows},
      {"huge_text.png", kThrows},
      // The probe stops at the pixels, as a header read does; the loader reads to the end.
      {"huge_text_at_end.png", kTrue},
      {"bomb.png", kFalse},
      {"bomb_wide.png", kThrows},  // beyond libpng's own limits
      {"cut_after_chunk_header.png", kThrows},
      {"cut_after_chunk_header_at_end.png", kTrue},
  };
  const long bound = fixtures::residentKiB() + 32 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    const fixtures::ChildRun load = fixtures::inChild([&] {
      const DepthImage image(path);
      return 0;
    });
    EXPECT_EQ(load.status, kThrows);
    EXPECT_LT(load.peakKiB, bound);
    const fixtures::ChildRun probe = fixtures::inChild(
        [&] { return imageFormat(path, png::color_type_gray, 16, 2, 1) ? kTrue : kFalse; });
    EXPECT_EQ(probe.status, c.probe);
    EXPECT_LT(probe.peakKiB, bound);
  }
  // Large but honest: a flat image compresses about a thousandfold and still loads.
  fixtures::writeFlat16(dir / "large_flat.png", 4000, 3000, 0);
  const DepthImage large(dir / "large_flat.png");
  EXPECT_EQ(large.pixelCount(), 12000000u);
  EXPECT_EQ(large.data[11999999], -1.0f);
}

// Odd but readable tails the chunk walk must not refuse: the loader agrees with png++'s own
// image reader on each, in outcome and in bits.
TEST(LoadingAndProbe, OddTailsReadAsPngppReadsThem) {
  TempDir dir;
  const std::string row("\x00\x01\x00\x02\x00", 5);
  const std::string start = kSignature + header(2, 1) + pixels(row);
  const std::string iend = chunk("IEND", "");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"bytes_after_end.png", start + iend + "trailing bytes"},
      {"chunk_past_eof_after_end.png", start + iend + chunk("tEXt", "ab", 0x3fffffff)},
      {"end_with_body.png", start + chunk("IEND", "xy")},
      {"empty_extra_idat.png", start + chunk("IDAT", "") + iend},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    fixtures::writeFile(dir / name, bytes);
    std::vector<float> reference;
    bool referenceLoads = true;
    try {
      png::image<png::gray_pixel_16> image(dir / name);
      for (size_t u = 0; u < image.get_width(); ++u)
        reference.push_back(model::sampleToDepth(image[0][u]));
    } catch (const std::exception&) {
      referenceLoads = false;
    }
    try {
      const DepthImage image(dir / name);
      EXPECT_TRUE(referenceLoads);
      EXPECT_TRUE(sameBits(depths(image), reference));
    } catch (const std::exception& e) {
      EXPECT_FALSE(referenceLoads) << e.what();
    }
  }
}

// Public PNG files of every form: valid ones load with their header's size, broken ones throw.
TEST(LoadingAndProbe, PublicImages) {
  const std::string root = std::string(GRENDLOCK_SOURCE_DIR) + "/../shared/pngs";
  if (!fixtures::exists(root))
    GTEST_SKIP() << "the public images are not there: " << root << " is missing";
  int loaded = 0;
  for (const char* folder : {"suite", "varied", "malformed"}) {
    const std::string dirPath = root + "/" + folder;
    struct dirent** names = nullptr;
    const int n = scandir(dirPath.c_str(), &names, nullptr, alphasort);
    for (int k = 0; k < n; ++k) {
      const std::string name = names[k]->d_name;
      std::free(names[k]);
      if (name.size() < 4 || name.substr(name.size() - 4) != ".png") continue;
      const std::string path = dirPath + "/" + name;
      SCOPED_TRACE(path);
      png::uint_32 w = 0, h = 0;
      bool headerRead = false;
      try {
        std::ifstream in(path, std::ios::binary);
        png::reader<std::istream> reader(in);
        reader.read_info();
        w = reader.get_width();
        h = reader.get_height();
        headerRead = true;
        const bool gray16 =
            reader.get_color_type() == png::color_type_gray && reader.get_bit_depth() == 16;
        EXPECT_EQ(imageFormat(path, png::color_type_gray, 16, static_cast<int32_t>(w),
                              static_cast<int32_t>(h)),
                  gray16);
      } catch (const png::error&) {
        EXPECT_THROW(imageFormat(path, png::color_type_gray, 16, 1, 1), png::error);
      }
      try {
        const DepthImage image(path);
        EXPECT_TRUE(headerRead);
        EXPECT_EQ(static_cast<png::uint_32>(image.width), w);
        EXPECT_EQ(static_cast<png::uint_32>(image.height), h);
        ++loaded;
      } catch (const std::exception&) {
        EXPECT_NE(std::string(folder), "suite") << "a valid suite image failed to load";
      }
    }
    std::free(names);
  }
  EXPECT_GT(loaded, 100);
}

TEST(Copy, IsDeep) {
  DepthImage original = imageOf(3, 1, {-1.0f, 2.0f, -1.0f});
  DepthImage copy(original);
  EXPECT_NE(copy.data, original.data);
  EXPECT_EQ(copy.width, 3);
  EXPECT_EQ(copy.height, 1);
  copy.fillHoles();
  EXPECT_TRUE(sameBits(depths(copy), {2.0f, 2.0f, 2.0f}));
  EXPECT_TRUE(sameBits(depths(original), {-1.0f, 2.0f, -1.0f}));
  const DepthImage empty(0, 7, 1.0f);
  const DepthImage emptyCopy(empty);
  EXPECT_EQ(emptyCopy.pixelCount(), 0u);
  EXPECT_EQ(emptyCopy.height, 7);
}

// ---------------------------------------------------------------- hole filling

TEST(FillHoles, Examples) {
  const float X = -1.0f;
  struct Case {
    int w, h;
    std::vector<float> in, out;
  };
  const std::vector<Case> cases = {
      {6, 1, {X, 3, X, X, 7, X}, {3, 3, 3, 3, 7, 7}},
      {3, 1, {4, X, 2}, {4, 2, 2}},
      {3, 1, {2, X, 2}, {2, 2, 2}},
      {3, 1, {X, X, 7}, {7, 7, 7}},
      {7,
       5,
       {X, 2, X, X, 3, X, X, X, X, X, X, X, X, X, 5, X, 1, X,
        X, X, 4, X, X, X, X, X, X, X, X, X, X, X, X, X, X},
       {2, 2, 2, 2, 3, 3, 3, X, X, X, X, X, X, X, 5, 1, 1, 1,
        1, 1, 4, 5, 1, 1, 1, 1, 1, 4, 5, 1, 1, 1, 1, 1, 4}},
      {3,
       5,
       {X, X, X, 1, X, 3, X, X, X, X, X, X, 9, X, X},
       {1, 1, 3, 1, 1, 3, X, X, X, X, X, X, 9, 9, 9}},
      {1, 5, {X, 2, X, 5, X}, {2, 2, X, 5, 5}},
      {6, 1, {kNaN, 0.5f, -2.5f, -0.0f, kNaN, 6}, {0.5f, 0.5f, -0.0f, -0.0f, -0.0f, 6}},
      {3, 1, {0.0f, X, -0.0f}, {0.0f, 0.0f, -0.0f}},  // neither smaller: the left one
      {4, 2, {X, kNaN, X, -3.0f, X, X, X, X}, {X, kNaN, X, -3.0f, X, X, X, X}},
      {0, 3, {}, {}},
      {4, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
    DepthImage image = imageOf(c.w, c.h, c.in);
    image.fillHoles();
    EXPECT_TRUE(sameBits(depths(image), c.out));
    const DepthImage source = imageOf(c.w, c.h, c.in);
    const DepthImage filled = DepthImage::filledCopy(source);
    EXPECT_EQ(filled.width, c.w);
    EXPECT_EQ(filled.height, c.h);
    EXPECT_TRUE(sameBits(depths(filled), c.out));
    EXPECT_TRUE(sameBits(depths(source), c.in));
  }
}

TEST(FillHoles, MatchesTheModel) {
  std::mt19937 rng(11);
  const int sizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {17, 13}, {64, 48}, {300, 91}};
  for (const auto& size : sizes)
    for (double holes : {0.0, 0.005, 0.03, 0.1, 0.6, 0.97, 1.0}) {
      std::vector<float> d = randomDepths(rng, size[0], size[1], holes);
      DepthImage image = imageOf(size[0], size[1], d);
      const DepthImage filled = DepthImage::filledCopy(image);
      image.fillHoles();
      model::fillHoles(d, size[0], size[1]);
      ASSERT_TRUE(sameBits(depths(image), d)) << size[0] << " x " << size[1] << " holes " << holes;
      ASSERT_TRUE(sameBits(depths(filled), d)) << size[0] << " x " << size[1] << " holes " << holes;
    }
}

// ---------------------------------------------------------------- colour rendering

TEST(ColorImage, RampAtScaleTen) {
  struct Case {
    float sample;
    uint8_t r, g, b;
  };
  const std::vector<Case> cases = {
      {-1.0f, 0, 0, 0},       {0.0f, 0, 0, 0},      {0.57f, 0, 0, 127},    {1.14f, 0, 0, 255},
      {2.0f, 118, 0, 136},    {2.99f, 255, 0, 0},   {5.0f, 127, 127, 127}, {7.01f, 0, 255, 255},
      {8.0f, 136, 255, 118},  {8.86f, 254, 255, 0}, {9.5f, 255, 255, 143}, {10.0f, 255, 255, 255},
      {12.0f, 255, 255, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    const png::rgb_pixel p = imageOf(1, 1, {c.sample}).colorImage(10.0f).get_pixel(0, 0);
    EXPECT_EQ(p.red, c.r);
    EXPECT_EQ(p.green, c.g);
    EXPECT_EQ(p.blue, c.b);
  }
}

TEST(ColorImage, ScaleChoice) {
  // 37.2 is the largest sample: with scale 0.5 or 1.0 it is the scale and renders white.
  for (float scale : {1.0f, 0.5f, 0.0f, -1.0f}) {
    const png::rgb_pixel p = imageOf(2, 1, {37.2f, 3.0f}).colorImage(scale).get_pixel(0, 0);
    EXPECT_EQ(p.red + p.green + p.blue, 3 * 255) << scale;
  }
  // Just above 1.0 the given scale holds: 3.0 is beyond it.
  EXPECT_EQ(imageOf(2, 1, {37.2f, 3.0f}).colorImage(1.0001f).get_pixel(1, 0).red, 255);
  // Samples all at most 1.0 (or invalid) use 1.0; only holes render black.
  EXPECT_EQ(rgbBytes(imageOf(2, 1, {0.5f, -1.0f}).colorImage(-1.0f)),
            (std::vector<uint8_t>{127, 127, 127, 0, 0, 0}));
  EXPECT_EQ(rgbBytes(imageOf(2, 2, {-1, -1, -1, -1}).colorImage(-1.0f)),
            std::vector<uint8_t>(12, 0));
  EXPECT_EQ(imageOf(0, 0, {}).colorImage(-1.0f).get_width(), 0u);
}

TEST(ColorImage, MatchesTheModel) {
  std::mt19937 rng(5);
  for (float scale : {-1.0f, 1.0f, 30.5f, 80.0f, 255.0f}) {
    std::vector<float> d = randomDepths(rng, 97, 41, 0.2);
    d[3] = 0.0f;
    d[4] = -0.0f;
    EXPECT_EQ(rgbBytes(imageOf(97, 41, d).colorImage(scale)), model::colorPixels(d, 97, 41, scale))
        << scale;
  }
  // Every sample value once, at a shared scale.
  std::vector<float> all(65536);
  for (size_t s = 0; s < all.size(); ++s) all[s] = model::sampleToDepth(static_cast<uint16_t>(s));
  for (float scale : {-1.0f, 17.0f, 100.0f})
    EXPECT_EQ(rgbBytes(imageOf(256, 256, all).colorImage(scale)),
              model::colorPixels(all, 256, 256, scale));
}

// ---------------------------------------------------------------- error image

png::rgb_pixel errorColour(float d, float p, bool logClasses) {
  DepthImage judged(3, 3, p);
  DepthImage reference(3, 3, d);
  return judged.errorImage(reference, logClasses).get_pixel(1, 1);
}

TEST(ErrorImage, ClassesAndGreyLevels) {
  struct Case {
    float d, p;
    bool logClasses;
    uint8_t r, g, b;
  };
  const std::vector<Case> cases = {
      {10, 10, true, 49, 54, 149},       {10, 10.2f, true, 69, 117, 180},
      {10, 10.5f, true, 116, 173, 209},  {10, 11, true, 171, 217, 233},
      {10, 12, true, 224, 243, 248},     {40, 43, true, 254, 224, 144},
      {1, 7, true, 253, 174, 97},        {2, 2.1f, true, 49, 54, 149},
      {100, 200, true, 165, 0, 38},      {10, 13, true, 254, 224, 144},
      {10, -1, true, 253, 174, 97},      {0, 0, true, 49, 54, 149},
      {1, 3000000001.0f, true, 0, 0, 0}, {10, 10, false, 0, 0, 0},
      {10, 11, false, 51, 51, 51},       {10, 12.5f, false, 127, 127, 127},
      {10, 15, false, 255, 255, 255},    {10, 16, false, 255, 255, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.d << " " << c.p << " " << c.logClasses);
    const png::rgb_pixel colour = errorColour(c.d, c.p, c.logClasses);
    EXPECT_EQ(colour.red, c.r);
    EXPECT_EQ(colour.green, c.g);
    EXPECT_EQ(colour.blue, c.b);
  }
}

TEST(ErrorImage, BlocksBordersAndPaintingOrder) {
  // Too small to evaluate anything.
  EXPECT_EQ(rgbBytes(DepthImage(2, 5, 9.0f).errorImage(DepthImage(2, 5, 1.0f), true)),
            std::vector<uint8_t>(30, 0));
  // A 3 x 3 image takes its centre's colour everywhere, or stays black.
  const auto centre = rgbBytes(DepthImage(3, 3, 10.0f).errorImage(DepthImage(3, 3, 10.0f), true));
  for (size_t k = 0; k < centre.size(); k += 3) EXPECT_EQ(centre[k], 49);
  DepthImage invalidCentre(3, 3, 10.0f);
  invalidCentre.data[4] = -1.0f;
  EXPECT_EQ(rgbBytes(DepthImage(3, 3, 10.0f).errorImage(invalidCentre, true)),
            std::vector<uint8_t>(27, 0));
  // (1, 1) and (2, 2) evaluated; the later block wins where they overlap.
  DepthImage reference(5, 5, -1.0f);
  reference.data[1 * 5 + 1] = 10.0f;
  reference.data[2 * 5 + 2] = 10.0f;
  reference.data[0] = 10.0f;  // on the border: never evaluated
  DepthImage judged(5, 5, 10.0f);
  judged.data[2 * 5 + 2] = 100.0f;
  const png::image<png::rgb_pixel> picture = judged.errorImage(reference, true);
  for (int v = 0; v < 5; ++v)
    for (int u = 0; u < 5; ++u) {
      const int expected = (u >= 1 && u <= 3 && v >= 1 && v <= 3) ? 165
                           : (u <= 2 && v <= 2)                   ? 49
                                                                  : 0;
      EXPECT_EQ(picture.get_pixel(u, v).red, expected) << u << "," << v;
    }
}

TEST(ErrorImage, RefusesImagesOfUnequalSize) {
  EXPECT_THROW(DepthImage(4, 3, 1.0f).errorImage(DepthImage(3, 4, 1.0f), true),
               std::invalid_argument);
  EXPECT_THROW(DepthImage(3, 4, 1.0f).errorImage(DepthImage(3, 5, 1.0f), false),
               std::invalid_argument);
}

TEST(ErrorImage, MatchesTheModel) {
  std::mt19937 rng(3);
  for (int k = 0; k < 6; ++k) {
    const int w = 3 + k * 37, h = 3 + k * 11;
    const std::vector<float> ref = randomDepths(rng, w, h, 0.8);
    std::vector<float> img = randomDepths(rng, w, h, 0.05);
    for (size_t i = 0; i < img.size(); i += 7)  // errors in every class
      if (ref[i] >= 0) img[i] = ref[i] + static_cast<float>((i % 40)) * 0.5f;
    for (bool logClasses : {true, false})
      EXPECT_EQ(rgbBytes(imageOf(w, h, img).errorImage(imageOf(w, h, ref), logClasses)),
                model::errorPixels(img, ref, w, h, logClasses))
          << w << " x " << h << " " << logClasses;
  }
}

// ---------------------------------------------------------------- writing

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

TEST(WritePng, PlainRgbFileThatReadsBack) {
  TempDir dir;
  std::mt19937 rng(9);
  const std::vector<float> d = randomDepths(rng, 31, 17, 0.3);
  const DepthImage image = imageOf(31, 17, d);
  image.writeColor(dir / "c.png", 40.0f);
  const std::string bytes = fixtures::readFile(dir / "c.png");
  EXPECT_EQ(chunkTypes(bytes), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  const auto* ihdr = reinterpret_cast<const unsigned char*>(bytes.data() + 16);
  EXPECT_EQ(ihdr[8], 8);   // bit depth
  EXPECT_EQ(ihdr[9], 2);   // RGB
  EXPECT_EQ(ihdr[12], 0);  // not interlaced
  png::image<png::rgb_pixel> back(dir / "c.png");
  EXPECT_EQ(rgbBytes(back), model::colorPixels(d, 31, 17, 40.0f));

  // Same bytes as png++'s own writer: libpng's defaults, nothing set.
  png::image<png::rgb_pixel> picture = image.colorImage(40.0f);
  picture.write(dir / "reference.png");
  EXPECT_EQ(bytes, fixtures::readFile(dir / "reference.png"));
}

TEST(WritePng, FailuresThrow) {
  TempDir dir;
  png::image<png::rgb_pixel> picture(4, 4);
  EXPECT_THROW(writePng(picture, dir / "missing/x.png"), png::std_error);
  EXPECT_THROW(DepthImage(4, 4, 1.0f).writeColor(dir / "missing/x.png", 2.0f), png::std_error);
  // A file that can't be written in full (beyond a size limit, in a child) throws, and the
  // file that was there stays as it was, with nothing cut beside it.
  fixtures::writeFile(dir / "x.png", "earlier");
  const pid_t child = ::fork();
  if (child == 0) {
    fixtures::fileSizeLimit(20)();
    ::signal(SIGXFSZ, SIG_IGN);  // this child is the writing program
    try {
      writePng(picture, dir / "x.png");
    } catch (const png::std_error&) {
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
