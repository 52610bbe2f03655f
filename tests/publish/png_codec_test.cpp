// PNG reading and writing in one piece (libdeflate) against libpng itself:
// what we write, libpng reads back pixel for pixel; what libpng writes, in
// every colour type, filter, chunking and interlacing, we read exactly as
// libpng's own reader does; broken files fail as they fail in libpng.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "publish/image_codecs.h"

namespace kestrin::publish {
namespace {

// libpng's simplified reader, as the reference: 8-bit RGBA.
struct Reference {
  // False when libpng rejects the header or fails while reading the pixels; the other fields mean
  // nothing then.
  bool ok = false;
  int width = 0, height = 0;
  bool has_alpha = false;
  std::vector<std::uint8_t> rgba;
};

// Reads any PNG through libpng's simplified API and converts it to 8-bit RGBA, as the yardstick
// the codec's decoder is held to.
Reference LibpngRead(const std::string& data) {
  Reference r;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return r;
  // The alpha flag is taken from the file's own format before the next line overwrites it with
  // RGBA, so it reports whether the file has alpha, not whether the output does.
  r.has_alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_RGBA;
  r.width = static_cast<int>(image.width);
  r.height = static_cast<int>(image.height);
  // Four bytes per pixel, zeroed: 320x200 gives 256000 bytes; a zero stride passed below lets
  // libpng use this tightly packed layout.
  r.rgba.assign(static_cast<size_t>(image.width) * image.height * 4, 0);
  r.ok = png_image_finish_read(&image, nullptr, r.rgba.data(), 0, nullptr) != 0;
  if (!r.ok) png_image_free(&image);
  return r;
}

// Bytes from open_memstream are only valid once the stream is closed, so the string is copied
// after fclose; a failed encode is reported with its error but whatever bytes were written are
// still returned.
std::string Encode(const Raster& raster, std::uint64_t memory_limit = kWatermarkMemoryBudget) {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&data, &size);
  std::string error;
  const bool ok = EncodePng(raster, f, &error, memory_limit);
  std::fclose(f);
  std::string bytes(data, size);
  std::free(data);
  EXPECT_TRUE(ok) << error;
  return bytes;
}

// Builds a deterministic test picture: a smooth gradient, or per-byte noise from a seeded mt19937,
// so equal arguments always give equal pixels.
Raster Picture(int width, int height, bool alpha, bool noise, unsigned seed = 7) {
  Raster r;
  r.width = width;
  r.height = height;
  r.has_alpha = alpha;
  r.rgba.resize(static_cast<size_t>(width) * height * 4);
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = r.Pixel(x, y);
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<std::uint8_t>(noise ? random() : (x * (c + 1) * 255 / width + y * 255 / height) / (c + 1));
      // Without alpha every pixel is opaque 255; with alpha the gradient ramps from 0 at the left
      // edge.
      p[3] = alpha ? static_cast<std::uint8_t>(noise ? random() : x * 255 / width) : 255;
    }
  return r;
}

// A PNG written by libpng: raw rows of the given colour type and depth.
struct LibpngFile {
  // Defaults give a 16x9, 8-bit RGB image with Paeth filtering; each test case changes only the
  // fields it needs.
  int width = 16, height = 9;
  int colour = PNG_COLOR_TYPE_RGB;
  int depth = 8;
  int filters = PNG_FILTER_PAETH;
  bool interlaced = false;
  int idat_buffer = 0;  // small: the image data in many IDAT chunks
  // Called after IHDR and any palette are set but before png_write_info, so it can add ancillary
  // chunks to the header.
  std::function<void(png_structp, png_infop)> extra;
};

// Writes a fixture with libpng into a string; a libpng error longjmps back to the setjmp, which
// records a test failure and returns an empty string.
std::string LibpngWrite(const LibpngFile& spec) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the fixture";
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, spec.width, spec.height, spec.depth, spec.colour,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The mask of filters libpng may choose from per row; a single flag forces every row to that
  // filter.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, spec.filters);
  // The compression buffer size bounds each IDAT chunk, so 16 bytes splits the stream into many
  // small chunks.
  if (spec.idat_buffer) png_set_compression_buffer_size(png, spec.idat_buffer);
  if (spec.colour & PNG_COLOR_MASK_PALETTE) {
    // A full 256-entry palette means every byte value written as a pixel below is a valid index.
    std::vector<png_color> palette(256);
    for (int i = 0; i < 256; ++i)
      palette[i] = {static_cast<png_byte>(i), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 7)};
    png_set_PLTE(png, info, palette.data(), 256);
  }
  if (spec.extra) spec.extra(png, info);
  png_write_info(png, info);
  const int channels = png_get_channels(png, info);
  // Samples below 8 bits are counted as one byte each, though only depths 8 and 16 are used here;
  // for example 16-bit RGB at width 16 gives 16 * 3 * 2 = 96 bytes.
  const size_t row_bytes = static_cast<size_t>(spec.width) * channels * (spec.depth / 8 ? spec.depth / 8 : 1);
  std::mt19937 random(11);
  std::vector<std::vector<png_byte>> rows(spec.height, std::vector<png_byte>(row_bytes));
  for (int y = 0; y < spec.height; ++y)
    for (size_t i = 0; i < row_bytes; ++i) rows[y][i] = static_cast<png_byte>(i % 5 == 0 ? random() : y * 9 + i);
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The decoder must succeed exactly when libpng does, give a non-empty error on failure, and on
// success match libpng's size, alpha flag and every RGBA byte.
void ExpectReadAsLibpngReads(const std::string& file, const std::string& label) {
  SCOPED_TRACE(label);
  const Reference want = LibpngRead(file);
  Raster got;
  std::string error;
  const bool ok = DecodePng(file, &got, &error);
  ASSERT_EQ(ok, want.ok) << error;
  if (!ok) {
    EXPECT_FALSE(error.empty());
    return;
  }
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_EQ(got.has_alpha, want.has_alpha);
  EXPECT_TRUE(got.rgba == want.rgba);
}

TEST(PngCodec, WhatWeWriteLibpngReadsBackExactly) {
  struct Case {
    int width, height;
    bool alpha, noise;
  };
  // Single pixels, single rows and columns, and odd sizes exercise the row and filter edges, both
  // with and without alpha and noise.
  const Case cases[] = {{1, 1, false, false},  {1, 7, true, true},   {7, 1, false, true},
                        {33, 17, true, false}, {320, 200, false, false}, {320, 200, false, true},
                        {257, 131, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.alpha ? " alpha" : "") +
                 (c.noise ? " noise" : ""));
    const Raster picture = Picture(c.width, c.height, c.alpha, c.noise);
    // In one piece, and row by row through libpng when too little memory
    // is left for one piece.
    for (const std::uint64_t limit : {kWatermarkMemoryBudget, std::uint64_t{0}}) {
      const std::string file = Encode(picture, limit);
      const Reference back = LibpngRead(file);
      ASSERT_TRUE(back.ok);
      EXPECT_EQ(back.width, c.width);
      EXPECT_EQ(back.height, c.height);
      EXPECT_EQ(back.has_alpha, c.alpha);
      EXPECT_TRUE(back.rgba == picture.rgba);
      // A limit of zero labels the row-by-row path; anything else labels the one-piece path.
      ExpectReadAsLibpngReads(file, limit ? "one piece" : "row by row");
    }
  }
}

// The one-piece output may be at most 2% larger than the row-by-row libpng stream: a 100000-byte
// libpng file allows up to 102000 bytes.
TEST(PngCodec, OnePieceIsWithinTwoPerCentOfLibpngsStream) {
  // A photograph-like picture: smooth with grain.
  const Raster picture = Picture(400, 300, false, false);
  Raster grainy = picture;
  std::mt19937 random(3);
  // Adds 0 to 8 to every byte, wrapping at 256, so the gradient gains grain.
  for (auto& byte : grainy.rgba) byte = static_cast<std::uint8_t>(byte + random() % 9);
  for (const Raster& p : {picture, grainy}) {
    const size_t libpng = Encode(p, 0).size();
    EXPECT_LE(Encode(p).size(), libpng + libpng / 50);
  }
}

TEST(PngCodec, ReadsEveryKindOfFileAsLibpngDoes) {
  // Starts from the default spec, applies one change and returns libpng's file.
  auto with = [](std::function<void(LibpngFile&)> change) {
    LibpngFile spec;
    change(spec);
    return LibpngWrite(spec);
  };
  const std::vector<std::pair<std::string, std::string>> files = {
      {"RGB", with([](LibpngFile&) {})},
      {"RGBA", with([](LibpngFile& s) { s.colour = PNG_COLOR_TYPE_RGB_ALPHA; })},
      {"RGB no filter", with([](LibpngFile& s) { s.filters = PNG_FILTER_NONE; })},
      {"RGB sub", with([](LibpngFile& s) { s.filters = PNG_FILTER_SUB; })},
      {"RGB up", with([](LibpngFile& s) { s.filters = PNG_FILTER_UP; })},
      {"RGBA average", with([](LibpngFile& s) { s.colour = PNG_COLOR_TYPE_RGB_ALPHA, s.filters = PNG_FILTER_AVG; })},
      {"RGB every filter", with([](LibpngFile& s) { s.filters = PNG_ALL_FILTERS, s.width = 61, s.height = 40; })},
      {"RGB in many IDAT chunks", with([](LibpngFile& s) { s.idat_buffer = 16, s.width = 40, s.height = 30; })},
      {"RGB with a suggested palette", with([](LibpngFile& s) {
         // A PLTE chunk in a truecolour file is only a suggestion; the decoder must still read the
         // RGB samples.
         s.extra = [](png_structp p, png_infop i) {
           png_color colours[2] = {{1, 2, 3}, {4, 5, 6}};
           png_set_PLTE(p, i, colours, 2);
         };
       })},
      {"RGB sRGB", with([](LibpngFile& s) {
         s.extra = [](png_structp p, png_infop i) { png_set_sRGB(p, i, PNG_sRGB_INTENT_PERCEPTUAL); };
       })},
      {"RGB gamma 1.0", with([](LibpngFile& s) {
         s.extra = [](png_structp p, png_infop i) { png_set_gAMA_fixed(p, i, PNG_FP_1); };
       })},
      {"RGB with a transparent colour", with([](LibpngFile& s) {
         s.extra = [](png_structp p, png_infop i) {
           png_color_16 key{};
           key.red = 0, key.green = 9, key.blue = 18;
           // A colour key for RGB: pixels equal to (0, 9, 18) are the transparent ones, so the
           // reader's alpha handling must agree with libpng's.
           png_set_tRNS(p, i, nullptr, 0, &key);
         };
       })},
      {"RGB 16-bit", with([](LibpngFile& s) { s.depth = 16; })},
      {"RGB interlaced", with([](LibpngFile& s) { s.interlaced = true, s.width = 23, s.height = 19; })},
      {"grey", with([](LibpngFile& s) { s.colour = PNG_COLOR_TYPE_GRAY; })},
      {"grey and alpha", with([](LibpngFile& s) { s.colour = PNG_COLOR_TYPE_GRAY_ALPHA; })},
      {"palette", with([](LibpngFile& s) { s.colour = PNG_COLOR_TYPE_PALETTE; })},
  };
  for (const auto& [label, file] : files) ExpectReadAsLibpngReads(file, label);
}

// Chunks by hand, for files libpng would not write.
std::string Chunk(const std::string& type, const std::string& body) {
  std::string out;
  auto be32 = [&out](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  };
  be32(static_cast<std::uint32_t>(body.size()));
  out += type + body;
  // The type is assumed to be exactly four bytes.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  be32(static_cast<std::uint32_t>(crc));
  return out;
}

// Wraps raw filtered rows in a minimal PNG of signature, IHDR, a single zlib-compressed IDAT, and
// IEND; raw_rows must already carry one filter byte per row.
std::string HandMade(const std::string& raw_rows, int width, int height, int colour = 2) {
  std::string header;
  for (std::uint32_t v : {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)})
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>(v >> shift));
  // The 13-byte IHDR body is width and height, then depth 8, the colour type (2 is truecolour),
  // and zero compression, filter and interlace methods.
  header += std::string{8, static_cast<char>(colour), 0, 0, 0};
  uLongf size = compressBound(static_cast<uLong>(raw_rows.size()));
  std::string stream(size, '\0');
  compress(reinterpret_cast<Bytef*>(stream.data()), &size, reinterpret_cast<const Bytef*>(raw_rows.data()),
           static_cast<uLong>(raw_rows.size()));
  stream.resize(size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", header) + Chunk("IDAT", stream) + Chunk("IEND", "");
}

TEST(PngCodec, BrokenFilesFailAsInLibpngAndNeverHalfRead) {
  const std::string good = Encode(Picture(40, 30, false, true));
  const size_t idat = good.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  std::vector<std::pair<std::string, std::string>> files;
  // The cuts fall inside the signature, inside IHDR, inside the image data, just before IEND
  // (dropping the last CRC byte of the chunk before it), and at IEND's last CRC byte.
  for (size_t cut : {size_t{7}, size_t{20}, idat + 30, good.size() - 13, good.size() - 1})
    files.emplace_back("cut at " + std::to_string(cut), good.substr(0, cut));
  std::string flipped = good;
  // The byte lies 36 bytes into the IDAT data, since idat points at the type and the data begins
  // four bytes later.
  flipped[idat + 40] = static_cast<char>(flipped[idat + 40] ^ 0x55);
  files.emplace_back("image data changed (checksum wrong)", flipped);
  // A row of four RGB pixels: filter byte 1 (Sub) followed by 12 sample bytes.
  std::string row(1 + 3 * 4, '\x01');
  // Filter types run from 0 to 4, so a first row starting with 7 is invalid.
  files.emplace_back("unknown filter type", HandMade(std::string(1, '\x07') + row.substr(1) + row, 4, 2));
  files.emplace_back("too little image data", HandMade(row, 4, 2));
  files.emplace_back("too much image data", HandMade(row + row + row, 4, 2));
  // The first 33 bytes are the 8-byte signature plus the 25-byte IHDR chunk, so the new chunk
  // follows IHDR; an uppercase first letter makes it critical.
  files.emplace_back("unknown critical chunk", good.substr(0, 33) + Chunk("ABCD", "x") + good.substr(33));
  files.emplace_back("zero width", HandMade("", 0, 2));
  // The 25 bytes from offset 8 are the IHDR chunk itself, so a copy of it follows the original.
  files.emplace_back("a second header", good.substr(0, 33) + good.substr(8, 25) + good.substr(33));
  // Only the low two bytes of the big-endian length are read, which holds while the first IDAT
  // body is under 65536 bytes.
  const size_t length = static_cast<unsigned char>(good[idat - 2]) * 256u + static_cast<unsigned char>(good[idat - 1]);
  const std::string stream = good.substr(idat + 4, length);
  // before stops at the IDAT length field; after starts past the type, the data and the 4-byte
  // CRC.
  const std::string before = good.substr(0, idat - 4), after = good.substr(idat + 8 + length);
  files.emplace_back("image data in two chunks",
                     before + Chunk("IDAT", stream.substr(0, 100)) + Chunk("IDAT", stream.substr(100)) + after);
  files.emplace_back("image data split by another chunk", before + Chunk("IDAT", stream.substr(0, 100)) +
                                                                Chunk("tEXt", std::string("k\0v", 3)) +
                                                                Chunk("IDAT", stream.substr(100)) + after);
  for (const auto& [label, file] : files) {
    ExpectReadAsLibpngReads(file, label);
    // A failed read leaves nothing that could pass for a picture.
    Raster target = Picture(2, 2, false, false);
    const Raster before = target;
    std::string error;
    if (!DecodePng(file, &target, &error)) {
      EXPECT_TRUE(target.rgba.empty() || target.rgba == before.rgba) << label;
    }
  }
}

// The memory limit passed to DecodePng decides the path: room for rows but not the whole image
// still decodes, and less is refused with an error naming memory.
TEST(PngCodec, MemoryLeftDecidesOnePieceOrRowByRow) {
  const Raster picture = Picture(300, 200, true, true);
  const std::string file = Encode(picture);
  // Enough for libpng's rows but not for the whole inflated image: read
  // row by row, the same pixels.
  const std::uint64_t rows_only = RasterDecodeBytes(300, 200) + 1000;
  Raster got;
  std::string error;
  ASSERT_TRUE(DecodePng(file, &got, &error, rows_only)) << error;
  EXPECT_TRUE(got.rgba == picture.rgba);
  // Less than the rows need: refused, as before.
  EXPECT_FALSE(DecodePng(file, &got, &error, rows_only - 200000));
  EXPECT_NE(error.find("memory"), std::string::npos) << error;
}

}  // namespace
}  // namespace kestrin::publish
