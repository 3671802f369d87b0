// Tests of loading and the header probe on many PNG forms, hostile chunks and public images.
#include "png_input.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include "fixtures.h"
#include "reference_model.h"

namespace {

using fixtures::depths;
using fixtures::pngChunk;
using fixtures::sameBits;
using fixtures::TempDir;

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
std::string header(uint32_t w, uint32_t h) {
  std::string b;
  for (uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xff);
  return pngChunk("IHDR", b + std::string("\x10\x00\x00\x00\x00", 5));
}
std::string pixels(const std::string& raw) {
  std::vector<Bytef> out(compressBound(raw.size()));
  uLongf size = out.size();
  compress(out.data(), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  return pngChunk("IDAT", std::string(out.begin(), out.begin() + static_cast<long>(size)));
}
const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

TEST(LoadingAndProbe, HostileChunks) {
  TempDir dir;
  const std::string row("\x00\x01\x00\x02\x00", 5);  // 2 x 1, samples 256 and 512
  const std::string iend = pngChunk("IEND", "");
  fixtures::writeFile(dir / "plain.png", kSignature + header(2, 1) + pixels(row) + iend);
  fixtures::writeFile(
      dir / "text_before_header.png",
      kSignature + pngChunk("tEXt", std::string("a\0b", 3)) + header(2, 1) + pixels(row) + iend);
  // A text chunk claiming a gigabyte in a file of a hundred bytes, before and after the pixels.
  fixtures::writeFile(
      dir / "huge_text.png",
      kSignature + header(2, 1) + pngChunk("tEXt", "ab", 0x3fffffff) + pixels(row) + iend);
  fixtures::writeFile(dir / "huge_text_at_end.png", kSignature + header(2, 1) + pixels(row) +
                                                        pngChunk("tEXt", "ab", 0x3fffffff) + iend);
  // Headers claiming far more pixels than the file could ever inflate to.
  fixtures::writeFile(dir / "bomb.png",
                      kSignature + header(100000, 100000) + pixels(std::string(1000, '\0')) + iend);
  fixtures::writeFile(dir / "bomb_wide.png",
                      kSignature + header(2000000000, 1) + pixels(row) + iend);
  // Files that end right after a chunk's length and type, the length claiming a gigabyte.
  const std::string cutHeader = pngChunk("tEXt", "ab", 0x3fffffff).substr(0, 8);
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
  const std::string iend = pngChunk("IEND", "");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"bytes_after_end.png", start + iend + "trailing bytes"},
      {"chunk_past_eof_after_end.png", start + iend + pngChunk("tEXt", "ab", 0x3fffffff)},
      {"end_with_body.png", start + pngChunk("IEND", "xy")},
      {"empty_extra_idat.png", start + pngChunk("IDAT", "") + iend},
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

// The public images beside the project, or where GRENDLOCK_PUBLIC_PNGS names them.
std::string publicImages() {
  const char* named = std::getenv("GRENDLOCK_PUBLIC_PNGS");
  return named != nullptr ? named : std::string(GRENDLOCK_SOURCE_DIR) + "/../shared/pngs";
}

// Public PNG files of every form, valid and malformed: the probe agrees with a header read, and
// the loader with png++'s own image reader, in outcome and in bits. So the limits in front of
// libpng refuse none of the files it reads.
TEST(LoadingAndProbe, PublicImages) {
  const std::string root = publicImages();
  if (!fixtures::exists(root))
    GTEST_SKIP() << "the public images are not there: " << root << " is missing";
  int loaded = 0;
  for (const char* folder : {"suite", "varied", "malformed"}) {
    const std::string dirPath = root + "/" + folder;
    for (const std::string& name : fixtures::listDir(dirPath)) {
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
      // png++ allocates what a header claims: it reads only the headers of a sane size.
      const bool referenced = headerRead && w <= 4096 && h <= 4096;
      std::vector<float> reference;
      bool referenceLoads = false;
      if (referenced) {
        try {
          png::image<png::gray_pixel_16> image(path);
          for (size_t v = 0; v < image.get_height(); ++v)
            for (size_t u = 0; u < image.get_width(); ++u)
              reference.push_back(model::sampleToDepth(image[v][u]));
          referenceLoads = true;
        } catch (const std::exception&) {
        }
      }
      try {
        const DepthImage image(path);
        EXPECT_TRUE(headerRead);
        EXPECT_EQ(static_cast<png::uint_32>(image.width), w);
        EXPECT_EQ(static_cast<png::uint_32>(image.height), h);
        if (referenced) {
          EXPECT_TRUE(referenceLoads);
          EXPECT_TRUE(sameBits(depths(image), reference));
        }
        ++loaded;
      } catch (const std::exception& e) {
        EXPECT_FALSE(referenceLoads) << e.what();
        EXPECT_NE(std::string(folder), "suite") << "a valid suite image failed to load";
      }
    }
  }
  EXPECT_GT(loaded, 100);
}

}  // namespace
