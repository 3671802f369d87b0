// Tests of loading and the header probe on many PNG forms, the bad inputs found so far, hostile
// chunks and public images.
#include "png_input.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "file_system.h"
#include "fixtures.h"
#include "reference_model.h"

using namespace grendlock;

namespace {

using fixtures::depths;
using fixtures::loadDepth;
using fixtures::pngChunk;
using fixtures::probe;
using fixtures::sameBits;
using fixtures::TempDir;

TEST(Loading, SamplesBecomeDepths) {
  TempDir dir;
  const std::vector<uint16_t> samples = {0, 1, 256, 65535, 12345, 2};
  fixtures::writeGray16(dir / "d.png", 3, 2, samples);
  const DepthImage image = loadDepth(dir / "d.png");
  EXPECT_EQ(image.width(), 3);
  EXPECT_EQ(image.height(), 2);
  const std::vector<float> expected = {
      -1.0f, 0.00390625f, 1.0f, 65535.0f / 256.0f, 12345.0f / 256.0f, 2.0f / 256.0f};
  EXPECT_TRUE(sameBits(depths(image), expected));
  EXPECT_EQ(image.data()[5], 2.0f / 256.0f);  // column 2 of row 1
}

TEST(Loading, EverySampleMatchesTheModel) {
  TempDir dir;
  std::vector<uint16_t> samples(65536);
  for (size_t s = 0; s < samples.size(); ++s) samples[s] = static_cast<uint16_t>(s);
  fixtures::writeGray16(dir / "all.png", 256, 256, samples);
  const DepthImage image = loadDepth(dir / "all.png");
  for (size_t s = 0; s < samples.size(); ++s) {
    const float expected = model::sampleToDepth(samples[s]);
    ASSERT_EQ(std::memcmp(&image.data()[s], &expected, sizeof expected), 0) << s;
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
    const DepthImage image = loadDepth(dir / form.name);
    EXPECT_EQ(image.width(), 2);
    EXPECT_EQ(image.height(), 1);
    EXPECT_TRUE(sameBits(depths(image), form.expected));
    EXPECT_FALSE(probe(dir / form.name, PngColour::Gray, 16, 2, 1));
  }
}

TEST(Loading, InterlacedFileIsReadWhole) {
  TempDir dir;
  png::image<png::gray_pixel_16> i(13, 11);
  for (size_t v = 0; v < 11; ++v)
    for (size_t u = 0; u < 13; ++u) i[v][u] = static_cast<uint16_t>(v * 13 + u);
  i.set_interlace_type(png::interlace_adam7);
  i.write(dir / "interlaced.png");
  const DepthImage image = loadDepth(dir / "interlaced.png");
  for (size_t k = 0; k < 13 * 11; ++k)
    ASSERT_EQ(image.data()[k], model::sampleToDepth(static_cast<uint16_t>(k))) << k;
  EXPECT_TRUE(probe(dir / "interlaced.png", PngColour::Gray, 16, 13, 11));
}

TEST(Probe, ComparesAllFourHeaderValues) {
  TempDir dir;
  fixtures::writeFlat16(dir / "g.png", 5, 4, 300);
  const std::string p = dir / "g.png";
  EXPECT_TRUE(probe(p, PngColour::Gray, 16, 5, 4));
  EXPECT_FALSE(probe(p, PngColour::Gray, 16, 6, 4));
  EXPECT_FALSE(probe(p, PngColour::Gray, 16, 5, 5));
  EXPECT_FALSE(probe(p, PngColour::Gray, 16, -1, 4));
  EXPECT_FALSE(probe(p, PngColour::Gray, 8, 5, 4));
  EXPECT_FALSE(probe(p, PngColour::Rgb, 16, 5, 4));
}

TEST(LoadingAndProbe, UnreadableFilesThrow) {
  TempDir dir;
  fixtures::writeFlat16(dir / "whole.png", 40, 30, 1000);
  const std::string whole = fixtures::readFile(dir / "whole.png");
  fixtures::writeFile(dir / "truncated.png", whole.substr(0, whole.size() / 2));

  try {
    const DepthImage missing = loadDepth(dir / "missing.png");
    ADD_FAILURE() << "a missing file loaded";
  } catch (const InputError& e) {
    EXPECT_EQ(e.error(), ENOENT);
    EXPECT_EQ(e.what(), dir / "missing.png: " + std::strerror(ENOENT));
  }
  // Unreadable as a PNG, whatever the reason: the error carries no system error number.
  const auto refusedAsPng = [](const std::function<void()>& work) {
    try {
      work();
    } catch (const InputError& e) {
      return e.error() == 0;
    }
    return false;
  };
  EXPECT_THROW(probe(dir / "missing.png", PngColour::Gray, 16, 1, 1), InputError);
  EXPECT_TRUE(refusedAsPng([&] { probe(dir.path(), PngColour::Gray, 16, 1, 1); }));
  EXPECT_TRUE(refusedAsPng([&] { loadDepth(dir.path()); }));

  // Cut in its pixels, cut in its header, not a PNG, empty.
  const std::string unreadable[] = {
      dir / "truncated.png", fixtures::badInput("header_cut_short.png"),
      fixtures::badInput("text_file.png"), fixtures::badInput("empty_file.png")};
  for (const std::string& path : unreadable) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(refusedAsPng([&] { loadDepth(path); }));
  }
  for (const std::string& path : {unreadable[1], unreadable[2], unreadable[3]}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(refusedAsPng([&] { probe(path, PngColour::Gray, 16, 40, 30); }));
  }
  // The probe reads the header only, so a file cut in its pixel data still passes it.
  EXPECT_TRUE(probe(dir / "truncated.png", PngColour::Gray, 16, 40, 30));
}

// PNG files assembled chunk by chunk, for defects a writer would never make.
// The 13 bytes of an IHDR chunk's data.
std::string headerData(uint32_t w, uint32_t h, uint8_t bitDepth, uint8_t colorType,
                       uint8_t interlace) {
  std::string b;
  for (uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xff);
  return b + std::string{static_cast<char>(bitDepth), static_cast<char>(colorType), 0, 0,
                         static_cast<char>(interlace)};
}

std::string header(uint32_t w, uint32_t h) { return pngChunk("IHDR", headerData(w, h, 16, 0, 0)); }
std::string pixels(const std::string& raw) {
  std::vector<Bytef> out(compressBound(raw.size()));
  uLongf size = out.size();
  compress(out.data(), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  return pngChunk("IDAT", std::string(out.begin(), out.begin() + static_cast<long>(size)));
}

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// The path and the reason come apart, so that no caller strips or adds the path: a missing file
// (the system's reason), a header that claims too many pixels, and one libpng refuses (whose text
// never named the path, and what() keeps it so).
TEST(LoadingAndProbe, ErrorKeepsPathAndReasonApart) {
  TempDir dir;
  const std::string missing = dir / "missing.png";
  const std::string overclaiming = dir / "header_claims_too_much.png";
  fixtures::writeFile(overclaiming, kSignature + header(60000, 60000) +
                                        pixels(std::string(5, '\0')) + pngChunk("IEND", ""));
  const std::string zeroWidth = fixtures::badInput("zero_width.png");
  const struct {
    std::string path, reason;
    bool pathInText;
  } cases[] = {{missing, std::strerror(ENOENT), true},
               {overclaiming, "header claims more pixels than the file can hold", true},
               {zeroWidth, "Invalid IHDR data", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      loadDepth(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const InputError& e) {
      EXPECT_EQ(e.path(), c.path);
      EXPECT_NE(e.reason().find(c.reason), std::string::npos) << e.reason();
      EXPECT_NE(e.reason().rfind(c.path, 0), 0u) << e.reason();
      EXPECT_EQ(e.what(), c.pathInText ? c.path + ": " + e.reason() : e.reason());
    }
  }
}

// The bad inputs found so far (tests/make_bad_inputs.py's, each a variant of one honest 2 x 1
// file): every one fails to load, with the reason below, and the probe for that honest header
// gives what is below; neither costs more than a few megabytes, whatever the file claims. Each
// load and probe runs in a child, whose peak memory shows what the attempt cost.
TEST(LoadingAndProbe, EveryBadInputIsRefusedCheaply) {
  enum Outcome { kFalse = 0, kTrue = 1, kThrows = 100 };
  struct Expected {
    Outcome probe;
    const char* reason;  // a part of the loader's
  };
  const char* pastTheEnd = "chunk runs past the end of the file";
  const std::map<std::string, Expected> expected = {
      {"bomb_100000x100000.png", {kFalse, "header claims more pixels than the file can hold"}},
      {"bomb_2000000000x1.png", {kThrows, "Invalid IHDR data"}},  // beyond libpng's own limits
      {"chunk_cut_after_its_header.png", {kThrows, pastTheEnd}},
      // The probe stops at the pixels, as a header read does; the loader reads to the end.
      {"chunk_cut_after_its_header_after_image_data.png", {kTrue, pastTheEnd}},
      {"empty_file.png", {kThrows, ""}},
      {"header_cut_short.png", {kThrows, pastTheEnd}},
      {"header_with_bad_crc.png", {kThrows, "IHDR: CRC error"}},
      {"huge_colour_profile_chunk.png", {kThrows, pastTheEnd}},
      {"huge_compressed_text_chunk.png", {kThrows, pastTheEnd}},
      {"huge_image_data_chunk.png", {kTrue, pastTheEnd}},
      {"huge_international_text_chunk.png", {kThrows, pastTheEnd}},
      {"huge_text_chunk.png", {kThrows, pastTheEnd}},
      {"huge_text_chunk_after_image_data.png", {kTrue, pastTheEnd}},
      {"huge_unknown_chunk.png", {kThrows, pastTheEnd}},
      {"image_data_cut_short.png", {kTrue, pastTheEnd}},
      {"interlaced_missing_end_chunk.png", {kTrue, ""}},
      {"missing_end_chunk.png", {kTrue, ""}},
      {"signature_only.png", {kThrows, ""}},
      {"text_before_header.png", {kThrows, "tEXt: missing IHDR"}},
      {"text_file.png", {kThrows, "Not a PNG file"}},
      {"unassigned_distance_codeword.png", {kTrue, "IDAT: invalid distance code"}},
      {"zero_width.png", {kThrows, "Invalid IHDR data"}},
  };
  const std::vector<std::string> names = fixtures::badInputNames();
  ASSERT_EQ(names.size(), expected.size()) << "a bad input without its line here, or one missing";
  const long bound = fixtures::residentKiB() + 32 * 1024;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto e = expected.find(name);
    ASSERT_NE(e, expected.end());
    const std::string path = fixtures::badInput(name);
    try {
      loadDepth(path);
      ADD_FAILURE() << "loaded";
    } catch (const InputError& error) {
      EXPECT_EQ(error.error(), 0);
      EXPECT_NE(std::string(error.what()).find(e->second.reason), std::string::npos)
          << error.what();
    }
    const fixtures::ChildRun load = fixtures::inChild([&] {
      loadDepth(path);
      return 0;
    });
    EXPECT_EQ(load.status, kThrows);
    EXPECT_LT(load.peakKiB, bound);
    const fixtures::ChildRun probed =
        fixtures::inChild([&] { return probe(path, PngColour::Gray, 16, 2, 1) ? kTrue : kFalse; });
    EXPECT_EQ(probed.status, e->second.probe);
    EXPECT_LT(probed.peakKiB, bound);
  }
}

// The honest file the bad inputs are made from loads, and so does a large but honest one: a flat
// image compresses about a thousandfold.
TEST(LoadingAndProbe, HonestFilesOfEverySizeLoad) {
  TempDir dir;
  const std::string row("\x00\x01\x00\x02\x00", 5);  // 2 x 1, samples 256 and 512
  fixtures::writeFile(dir / "plain.png",
                      kSignature + header(2, 1) + pixels(row) + pngChunk("IEND", ""));
  EXPECT_TRUE(sameBits(depths(fixtures::loadDepth(dir / "plain.png")), {1.0f, 2.0f}));
  EXPECT_TRUE(fixtures::probe(dir / "plain.png", PngColour::Gray, 16, 2, 1));
  fixtures::writeFlat16(dir / "large_flat.png", 4000, 3000, 0);
  const DepthImage large = loadDepth(dir / "large_flat.png");
  EXPECT_EQ(large.pixelCount(), 12000000u);
  EXPECT_EQ(large.data()[11999999], -1.0f);
}

// Each limit at its edge, told apart by the loader's reason: a chunk whose data ends the file
// but whose CRC is missing runs past its end; a gray + alpha header counts two samples a pixel
// when it is weighed against the file's size.
TEST(LoadingAndProbe, LimitsAtTheirEdges) {
  TempDir dir;
  const std::string row("\x00\x01\x00\x02\x00", 5);
  const std::string start = kSignature + header(2, 1) + pixels(row);
  const std::string text = pngChunk("tEXt", "k" + std::string(1, '\0') + "words");
  const std::string grayAlpha =
      pngChunk("IHDR", headerData(40000, 1, 16, 4, 0));  // 160001 filtered bytes
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // of the loader's failure
  };
  const std::vector<Case> cases = {
      {"crc_past_end.png", start + text.substr(0, text.size() - 4),
       "tEXt: chunk runs past the end of the file"},
      // 120 bytes: twice 1032 times that is below 160001, once is above.
      {"gray_alpha_bomb.png",
       kSignature + grayAlpha + pngChunk("tEXt", std::string(120 - 8 - 25 - 12 - 12 - 12, 'k')) +
           pngChunk("IDAT", "") + pngChunk("IEND", ""),
       "header claims more pixels than the file can hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::writeFile(dir / c.name, c.bytes);
    try {
      const DepthImage image = loadDepth(dir / c.name);
      ADD_FAILURE() << "loaded";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(fixtures::readFile(dir / "gray_alpha_bomb.png").size(), 120u);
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
      const DepthImage image = loadDepth(dir / name);
      EXPECT_TRUE(referenceLoads);
      EXPECT_TRUE(sameBits(depths(image), reference));
    } catch (const std::exception& e) {
      EXPECT_FALSE(referenceLoads) << e.what();
    }
  }
}

// ---------------------------------------------------------------- how far a file is read

// A file of `bytes` followed by a hole up to `size` bytes: 2 GiB cost a few KiB on disk.
void writeSparse(const std::string& path, const std::string& bytes, off_t size) {
  fixtures::writeFile(path, bytes);
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << std::strerror(errno);
}

constexpr off_t kTwoGiB = off_t{2} << 30;

// What follows IEND is kept only when it is short (the copy is then the whole file); a long tail
// is not read at all, however long, and the image loads the same either way.
TEST(InputFile, ReadsNoFurtherThanItsPng) {
  TempDir dir;
  fixtures::writeFlat16(dir / "plain.png", 40, 30, 1000);
  const std::string png = fixtures::readFile(dir / "plain.png");
  const size_t tail = InputFile::kTrailer;
  struct Case {
    const char* name;
    std::string bytes;
    off_t sparseSize;  // 0: none
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"short_tail.png", png + std::string(tail, 't'), 0, png + std::string(tail, 't')},
      {"long_tail.png", png + std::string(tail + 1, 't'), 0, png},
      {"sparse_tail.png", png, kTwoGiB, png},
  };
  const long bound = fixtures::residentKiB() + 8 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    if (c.sparseSize != 0)
      writeSparse(path, c.bytes, c.sparseSize);
    else
      fixtures::writeFile(path, c.bytes);
    const fixtures::ChildRun run = fixtures::inChild([&] {
      const InputFile file(path);
      const DepthImage image = loadDepth(file);
      return file.bytes() == c.kept && image.width() == 40 && image.data()[1199] == 1000.0f / 256
                 ? 0
                 : 1;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_LT(run.peakKiB, bound);
  }
}

// Files longer than any PNG of their header can be, and what comes close: refused (at once,
// however long) or read, both in bits as png++ reads them.
TEST(InputFile, LongerThanItsHeaderAllows) {
  TempDir dir;
  const std::string iend = pngChunk("IEND", "");
  const std::string ihdr = headerData(2, 1, 16, 0, 0);
  const std::string start = kSignature + pngChunk("IHDR", ihdr);
  const std::string image = pixels(std::string("\x00\x01\x00\x02\x00", 5)) + iend;
  const uint64_t limit = largestPng(reinterpret_cast<const unsigned char*>(ihdr.data()));
  // Text chunks of up to 8,000,000 bytes (what libpng reads without a warning) that make the
  // file `size` bytes long.
  const auto textUpTo = [&](uint64_t size) {
    std::string text;
    uint64_t left = size - start.size() - image.size();
    while (left > 0) {
      const uint64_t body = std::min<uint64_t>(left - 12, 8000000);
      text += pngChunk("tEXt", "k" + std::string(1, '\0') + std::string(body - 2, 'x'));
      left -= body + 12;
      if (left > 0 && left < 15) ADD_FAILURE() << "a size the chunks can't make";
    }
    return text;
  };
  ASSERT_GT(limit, 8u * 8000012);  // eight of libpng's largest chunks fit beside a tiny image
  fixtures::writeFile(dir / "at_the_limit.png", start + textUpTo(limit) + image);
  fixtures::writeFile(dir / "past_the_limit.png", start + textUpTo(limit + 15) + image);
  // 2 GiB that cost a few KiB: a signature and a hole; a big header whose image data claims
  // what the rest of the file is.
  writeSparse(dir / "signature_and_hole.png", kSignature, kTwoGiB);
  const std::string bigHeader = kSignature + header(1216, 352);
  writeSparse(
      dir / "claim_and_hole.png",
      bigHeader + pngChunk("IDAT", "", static_cast<uint32_t>(kTwoGiB - 1 - 12 - bigHeader.size()))
                      .substr(0, 8),
      kTwoGiB - 1);

  ASSERT_EQ(fixtures::readFile(dir / "at_the_limit.png").size(), limit);
  const InputFile atLimit(dir / "at_the_limit.png");
  EXPECT_EQ(atLimit.bytes().size(), limit);
  EXPECT_TRUE(sameBits(depths(loadDepth(atLimit)), {1.0f, 2.0f}));
  png::image<png::gray_pixel_16> reference(dir / "at_the_limit.png");
  EXPECT_EQ(reference[0][1], 512);
  try {
    const InputFile file(dir / "past_the_limit.png");
    ADD_FAILURE() << "a file past the limit was read";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("longer than a PNG of its image size"), std::string::npos)
        << e.what();
  }

  const long bound = fixtures::residentKiB() + 8 * 1024;
  for (const char* name : {"signature_and_hole.png", "claim_and_hole.png"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    for (const bool probing : {false, true}) {
      const fixtures::ChildRun run = fixtures::inChild([&] {
        if (probing) return probe(path, PngColour::Gray, 16, 1216, 352) ? 1 : 2;
        const DepthImage loaded = loadDepth(path);
        return 0;
      });
      EXPECT_EQ(run.status, 100) << probing;
      EXPECT_LT(run.peakKiB, bound) << probing;
    }
  }
}

// Interlacing splits every row among passes, each row of a pass behind its own filter byte: an
// interlaced image never has fewer filtered bytes than the same image plain, so its bound can't be
// lower.
TEST(InputFile, InterlacedBoundCoversEveryPass) {
  struct Case {
    uint32_t w, h;
    uint8_t bitDepth, colorType;
  };
  for (const Case& c : {Case{1, 2, 16, 0}, Case{2, 1, 16, 0}, Case{3, 3, 16, 0}, Case{9, 2, 8, 6},
                        Case{1, 300, 16, 6}, Case{37, 23, 1, 0}, Case{1216, 352, 16, 0}}) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    const std::string plain = headerData(c.w, c.h, c.bitDepth, c.colorType, 0);
    const std::string interlaced = headerData(c.w, c.h, c.bitDepth, c.colorType, 1);
    EXPECT_GE(largestPng(reinterpret_cast<const unsigned char*>(interlaced.data())),
              largestPng(reinterpret_cast<const unsigned char*>(plain.data())));
  }
}

// Valid files as poor writers make them, the most a header's size allows for: stored deflate
// blocks flushed after every row, cut into IDAT chunks of one byte (13 bytes a byte of data), in
// every pass of interlaced images. Each loads as png++ reads it; the largest is beyond what the
// other chunks' room alone would let through.
TEST(InputFile, WorstHonestWritersAreRead) {
  TempDir dir;
  struct Case {
    uint32_t w, h;
    uint8_t colorType;  // 0 gray, 6 rgba; 16 bits a sample
    uint8_t interlace;
  };
  std::mt19937 rng(9);
  for (const Case& c :
       {Case{1, 300, 6, 1}, Case{37, 23, 6, 1}, Case{300, 1, 0, 0}, Case{2048, 1536, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    const uint32_t bytesPerPixel = c.colorType == 6 ? 8 : 2;
    // Noise, row by row (pass by pass when interlaced), each row behind filter byte 0.
    std::vector<std::string> rows;
    const auto addRows = [&](uint32_t w, uint32_t h) {
      for (uint32_t v = 0; v < h; ++v) {
        std::string row(1, '\0');
        for (uint32_t k = 0; k < bytesPerPixel * w; ++k) row += static_cast<char>(rng());
        rows.push_back(row);
      }
    };
    if (c.interlace == 0) {
      addRows(c.w, c.h);
    } else {
      const uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
      for (const auto& p : passes)
        if (c.w > p[0] && c.h > p[1])
          addRows((c.w - p[0] + p[2] - 1) / p[2], (c.h - p[1] + p[3] - 1) / p[3]);
    }
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 0), Z_OK);
    std::string packed;
    for (size_t r = 0; r <= rows.size(); ++r) {
      std::string in = r < rows.size() ? rows[r] : "";
      z.next_in = reinterpret_cast<Bytef*>(&in[0]);
      z.avail_in = static_cast<uInt>(in.size());
      int status;
      do {
        char out[1 << 16];
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = sizeof out;
        status = deflate(&z, r < rows.size() ? Z_FULL_FLUSH : Z_FINISH);
        packed.append(out, sizeof out - z.avail_out);
      } while (z.avail_out == 0 || (r == rows.size() && status != Z_STREAM_END));
    }
    deflateEnd(&z);
    std::string file =
        kSignature + pngChunk("IHDR", headerData(c.w, c.h, 16, c.colorType, c.interlace));
    file.reserve(file.size() + 13 * packed.size() + 12);
    for (char byte : packed) file += pngChunk("IDAT", std::string(1, byte));
    file += pngChunk("IEND", "");
    const std::string path = dir / "worst.png";
    fixtures::writeFile(path, file);
    std::vector<float> expected;
    if (c.colorType == 0) {
      for (const std::string& row : rows)
        for (size_t k = 1; k < row.size(); k += 2)
          expected.push_back(model::sampleToDepth(static_cast<uint16_t>(
              (static_cast<uint8_t>(row[k]) << 8) | static_cast<uint8_t>(row[k + 1]))));
    } else {
      const png::image<png::gray_pixel_16> reference(path);
      for (uint32_t v = 0; v < c.h; ++v)
        for (uint32_t u = 0; u < c.w; ++u)
          expected.push_back(model::sampleToDepth(reference[v][u]));
    }
    const DepthImage image = loadDepth(path);
    EXPECT_TRUE(sameBits(depths(image), expected));
  }
}

// A read that fails (EIO, as /proc/self/mem gives at offset 0) is the system's failure with its
// errno, not a file that isn't a PNG.
TEST(InputFile, ReadErrorKeepsItsErrno) {
  const std::string path = "/proc/self/mem";
  {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY));
    char byte;
    if (fd.get() < 0 || ::read(fd.get(), &byte, 1) >= 0 || errno != EIO)
      GTEST_SKIP() << path << " does not fail with EIO here";
  }
  const std::string reason = path + ": " + std::strerror(EIO);
  try {
    const InputFile file(path);
    ADD_FAILURE() << "read";
  } catch (const InputError& e) {
    EXPECT_EQ(e.error(), EIO);
    EXPECT_EQ(e.what(), reason);
  }
  EXPECT_THROW(loadDepth(path), InputError);
  EXPECT_THROW(probe(path, PngColour::Gray, 16, 1, 1), InputError);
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
        EXPECT_EQ(
            probe(path, PngColour::Gray, 16, static_cast<int32_t>(w), static_cast<int32_t>(h)),
            gray16);
      } catch (const png::error&) {
        EXPECT_THROW(probe(path, PngColour::Gray, 16, 1, 1), InputError);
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
        const DepthImage image = loadDepth(path);
        EXPECT_TRUE(headerRead);
        EXPECT_EQ(static_cast<png::uint_32>(image.width()), w);
        EXPECT_EQ(static_cast<png::uint_32>(image.height()), h);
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
