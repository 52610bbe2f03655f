// The watermark on real pictures made here with the codec libraries: where
// the logo lands, how it blends, what is refused, and that a JPEG keeps every
// block outside the logo bit for bit.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <zlib.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature, while GCC defines __SANITIZE_ADDRESS__. Both
// are tested below.
#define KESTRIN_HAS_ASAN 1
#endif
#endif
#ifndef KESTRIN_HAS_ASAN
#define KESTRIN_HAS_ASAN 0
#endif
#if defined(__SANITIZE_ADDRESS__) || KESTRIN_HAS_ASAN
// The sanitizer runtime's own count (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "publish/image_codecs.h"
#include "publish/watermark.h"
#include "storage/records.h"
#include "support/temp_dir.h"

namespace kestrin::publish {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

struct Rgba {
  std::uint8_t r, g, b, a;
};
using PixelFn = std::function<Rgba(int x, int y)>;

// Pixels are stored row-major at 4 bytes each. The size is computed in size_t, so the 70000-wide
// pictures below do not overflow int. alpha only sets has_alpha; every pixel still carries its a
// byte.
Raster MakeRaster(int w, int h, const PixelFn& fn, bool alpha = false) {
  Raster r;
  r.width = w;
  r.height = h;
  r.has_alpha = alpha;
  r.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgba p = fn(x, y);
      std::uint8_t* d = r.Pixel(x, y);
      d[0] = p.r, d[1] = p.g, d[2] = p.b, d[3] = p.a;
    }
  return r;
}

PixelFn Solid(Rgba c) {
  return [c](int, int) { return c; };
}
const Rgba kBlue{0, 0, 255, 255}, kRed{255, 0, 0, 255};

// A textured picture, so every JPEG block has coefficients of its own.
Rgba Texture(int x, int y) {
  // Each channel is reduced modulo 256 before the cast, so the pattern repeats instead of being
  // clipped.
  return Rgba{static_cast<std::uint8_t>((x * 7 + y * 3) % 256), static_cast<std::uint8_t>((x * y + 40) % 256),
              static_cast<std::uint8_t>((x * 2 + y * 5 + (x ^ y)) % 256), 255};
}

std::string Encode(ImageFormat format, const Raster& r) {
  std::string out;
  // The encoders write into an anonymous temporary file. ftell then gives the encoded size, since
  // the position is at the end.
  std::FILE* f = std::tmpfile();
  std::string error;
  bool ok = false;
  switch (format) {
    case ImageFormat::kPng: ok = EncodePng(r, f, &error); break;
    case ImageFormat::kGif: ok = EncodeGif(r, f, &error); break;
    case ImageFormat::kBmp: ok = EncodeBmp(r, f, &error); break;
    // A format not listed leaves ok false, which fails the test.
    case ImageFormat::kJpeg: ok = EncodeJpegPixels(r, 95, f, &error); break;
    default: break;
  }
  EXPECT_TRUE(ok) << error;
  const long size = std::ftell(f);
  out.resize(static_cast<size_t>(size));
  std::rewind(f);
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  std::fclose(f);
  return out;
}

Raster Decode(const std::string& data) {
  Raster r;
  std::string error;
  EXPECT_TRUE(DecodeImage(data, &r, &error)) << error;
  return r;
}

// ---------------------------------------------------------------- JPEG files

struct JpegLayout {
  const char* name;
  // components chooses the input colour space in MakeJpeg. h_samp and v_samp set only the first
  // component's sampling, so 2, 2 with 3 components gives 4:2:0.
  int components = 3;       // 1 grey, 3 YCbCr, 4 CMYK
  int h_samp = 2, v_samp = 2;  // of the first component
  bool progressive = false;
  int restart = 0;
  int quality = 90;
  // A scan script of its own (component indexes into the frame), instead of
  // libjpeg's: lets a test lay the scans out one component at a time.
  std::vector<jpeg_scan_info> scans = {};
};

struct Marker {
  int code;
  std::string data;
  bool operator==(const Marker& o) const { return code == o.code && data == o.data; }
};

// Compresses with libjpeg straight into a memory buffer that jpeg_mem_dest allocates. The buffer
// is copied into the string and released with free.
std::string MakeJpeg(int w, int h, const JpegLayout& layout, const PixelFn& fn, const std::vector<Marker>& markers = {}) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = layout.components;
  c.in_color_space = layout.components == 1 ? JCS_GRAYSCALE : layout.components == 4 ? JCS_CMYK : JCS_RGB;
  // jpeg_set_defaults resets comp_info, so the quality and sampling factors must be set after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, layout.quality, TRUE);
  c.comp_info[0].h_samp_factor = layout.h_samp;
  c.comp_info[0].v_samp_factor = layout.v_samp;
  // The custom scans below replace the simple progression when both are given. The pointer into
  // layout.scans stays valid because layout outlives the compression.
  if (layout.progressive) jpeg_simple_progression(&c);
  if (!layout.scans.empty()) {
    c.scan_info = layout.scans.data();
    c.num_scans = static_cast<int>(layout.scans.size());
  }
  // The restart interval counts MCUs. 0 writes no restart markers.
  c.restart_interval = static_cast<unsigned>(layout.restart);
  jpeg_start_compress(&c, TRUE);
  // libjpeg only accepts extra markers after jpeg_start_compress and before the first scanline.
  for (const Marker& m : markers)
    jpeg_write_marker(&c, m.code, reinterpret_cast<const JOCTET*>(m.data.data()), static_cast<unsigned>(m.data.size()));
  std::vector<JSAMPLE> row(static_cast<size_t>(w) * layout.components);
  while (c.next_scanline < c.image_height) {
    const int y = static_cast<int>(c.next_scanline);
    for (int x = 0; x < w; ++x) {
      const Rgba p = fn(x, y);
      JSAMPLE* d = &row[static_cast<size_t>(x) * layout.components];
      if (layout.components == 1) {
        // A grey picture takes the green channel.
        d[0] = p.g;
      } else if (layout.components == 3) {
        d[0] = p.r, d[1] = p.g, d[2] = p.b;
      } else {  // inverted CMYK, as Adobe writes it: 255 is no ink
        d[0] = p.r, d[1] = p.g, d[2] = p.b, d[3] = 255;
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

// ---------------------------------------------------------------- JPEG surgery

// The file cut at its markers: each piece is one marker segment, and a scan's
// piece runs on through its coded data to the next marker that is not a
// restart.
std::vector<std::string> JpegSegments(const std::string& jpeg) {
  // The first piece is the 2-byte start marker. Each later piece is found from its 2-byte
  // big-endian length, which counts the length bytes but not the marker.
  std::vector<std::string> out{jpeg.substr(0, 2)};
  size_t at = 2;
  while (at + 2 <= jpeg.size()) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    size_t end = at + 2;
    // The end marker has no length. So does a marker with fewer than 4 bytes left in the file,
    // whose piece is then just 2 bytes.
    if (marker != 0xD9 && at + 4 <= jpeg.size()) {
      end = at + 2 + (static_cast<unsigned char>(jpeg[at + 2]) << 8 | static_cast<unsigned char>(jpeg[at + 3]));
      if (marker == 0xDA)
        while (end + 1 < jpeg.size()) {
          const auto next = static_cast<unsigned char>(jpeg[end + 1]);
          // FF 00 is a stuffed data byte and FF D0..D7 are restarts. Both stay inside the scan's
          // piece, and any other marker ends it.
          if (jpeg[end] == '\xFF' && next != 0 && !(next >= 0xD0 && next <= 0xD7)) break;
          ++end;
        }
    }
    out.push_back(jpeg.substr(at, end - at));
    at = end;
  }
  return out;
}

bool IsScanOf(const std::string& segment, int component_id) {
  // A scan header holds the component count at offset 4, then (id, tables) pairs starting at
  // offset 5. A piece too short for a pair is not treated as a scan of that id.
  if (segment.size() < 5 || static_cast<unsigned char>(segment[1]) != 0xDA) return false;
  const int n = static_cast<unsigned char>(segment[4]);
  for (int i = 0; i < n && 6 + 2 * static_cast<size_t>(i) < segment.size(); ++i)
    if (static_cast<unsigned char>(segment[5 + 2 * static_cast<size_t>(i)]) == component_id) return true;
  return false;
}

// The file without the scans that carry the component (ids 1, 2, 3 as libjpeg
// numbers Y, Cb, Cr).
std::string DropScansOf(const std::string& jpeg, std::initializer_list<int> component_ids) {
  std::string out;
  for (const std::string& s : JpegSegments(jpeg)) {
    bool drop = false;
    for (int id : component_ids) drop = drop || IsScanOf(s, id);
    if (!drop) out += s;
  }
  return out;
}

// The frame header's quantisation table slot of component `index`.
std::string SetQuantSlot(std::string jpeg, int index, int slot) {
  for (size_t at = 2; at + 1 < jpeg.size(); ++at) {
    const auto m = static_cast<unsigned char>(jpeg[at + 1]);
    if (jpeg[at] == '\xFF' && (m == 0xC0 || m == 0xC1 || m == 0xC2)) {
      // The frame header holds 3 bytes per component from offset 10: id, sampling, and the
      // quantisation slot at +2. Index 2 is therefore the third component's slot.
      jpeg[at + 10 + 3 * static_cast<size_t>(index) + 2] = static_cast<char>(slot);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// The n-th scan's spectral selection (start, end).
std::string SetScanBand(const std::string& jpeg, int n, int start, int end) {
  std::string out;
  int seen = 0;
  for (std::string s : JpegSegments(jpeg)) {
    // Scans are counted from 0, so n = 3 is the fourth scan. The band bytes follow the (id,
    // tables) pairs at 5 + 2·Ns.
    if (s.size() > 4 && static_cast<unsigned char>(s[1]) == 0xDA && seen++ == n) {
      const size_t at = 5 + 2 * static_cast<size_t>(static_cast<unsigned char>(s[4]));
      s[at] = static_cast<char>(start);
      s[at + 1] = static_cast<char>(end);
    }
    out += s;
  }
  return out;
}

// The successive-approximation fields stay zero from value initialisation.
jpeg_scan_info Scan(std::initializer_list<int> components, int ss, int se) {
  jpeg_scan_info scan{};
  scan.comps_in_scan = static_cast<int>(components.size());
  int i = 0;
  for (int c : components) scan.component_index[i++] = c;
  scan.Ss = ss;
  scan.Se = se;
  return scan;
}

// Progressive, every component's scans apart from the others' after a
// shared DC scan of Y and Cb.
JpegLayout ProgressiveApart(int h_samp = 1) {
  JpegLayout layout{"progressive apart", 3, h_samp, h_samp, true};
  // Scan 3 is Cb's AC scan. The memory and refusal tests corrupt it through SetScanBand, which
  // leaves the DC scans intact.
  layout.scans = {Scan({0, 1}, 0, 0), Scan({2}, 0, 0), Scan({0}, 1, 63), Scan({1}, 1, 63), Scan({2}, 1, 63)};
  return layout;
}

// Sequential, one scan per component (not interleaved).
JpegLayout SequentialApart() {
  JpegLayout layout{"sequential apart", 3, 1, 1};
  layout.scans = {Scan({0}, 0, 63), Scan({1}, 0, 63), Scan({2}, 0, 63)};
  return layout;
}

struct Coefficients {
  int max_h = 1, max_v = 1;
  struct Component {
    int h, v, wb, hb;
    std::vector<JCOEF> blocks;  // wb × hb blocks of 64
  };
  std::vector<Component> components;
  std::vector<Marker> markers;
  bool progressive = false;
};

// Reads the quantised coefficients without decoding pixels, so pictures can be compared block by
// block. The COM and APP0..APP15 markers are saved whole, which must be asked for before
// jpeg_read_header, so they can be compared too.
Coefficients ReadCoefficients(const std::string& data) {
  Coefficients out;
  jpeg_decompress_struct d{};
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_save_markers(&d, JPEG_COM, 0xFFFF);
  for (int i = 0; i < 16; ++i) jpeg_save_markers(&d, JPEG_APP0 + i, 0xFFFF);
  jpeg_read_header(&d, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  out.progressive = d.progressive_mode;
  out.max_h = d.max_h_samp_factor;
  out.max_v = d.max_v_samp_factor;
  for (int c = 0; c < d.num_components; ++c) {
    jpeg_component_info& ci = d.comp_info[c];
    Coefficients::Component comp{ci.h_samp_factor, ci.v_samp_factor, static_cast<int>(ci.width_in_blocks),
                                 static_cast<int>(ci.height_in_blocks), {}};
    for (int by = 0; by < comp.hb; ++by) {
      // Each call reads one block row, without write access.
      JBLOCKARRAY rows = (*d.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d), arrays[c],
                                                        static_cast<JDIMENSION>(by), 1, FALSE);
      for (int bx = 0; bx < comp.wb; ++bx) comp.blocks.insert(comp.blocks.end(), rows[0][bx], rows[0][bx] + 64);
    }
    out.components.push_back(std::move(comp));
  }
  for (jpeg_saved_marker_ptr m = d.marker_list; m; m = m->next)
    out.markers.push_back({m->marker, std::string(reinterpret_cast<char*>(m->data), m->data_length)});
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

struct BlockDiff {
  int outside = 0, inside = 0;
};

// Counts changed blocks outside and inside the MCUs that the rectangle
// [x0, x1) × [y0, y1) touches.
BlockDiff CompareBlocks(const Coefficients& a, const Coefficients& b, int x0, int y0, int x1, int y1) {
  BlockDiff diff;
  const int mcu_w = 8 * a.max_h, mcu_h = 8 * a.max_v;
  // x1 and y1 are exclusive, hence the − 1 before dividing.
  const int mx0 = x0 / mcu_w, mx1 = (x1 - 1) / mcu_w, my0 = y0 / mcu_h, my1 = (y1 - 1) / mcu_h;
  const bool single = a.components.size() == 1;
  for (size_t c = 0; c < a.components.size(); ++c) {
    const auto& ca = a.components[c];
    const auto& cb = b.components[c];
    for (int by = 0; by < ca.hb; ++by)
      for (int bx = 0; bx < ca.wb; ++bx) {
        const size_t at = (static_cast<size_t>(by) * ca.wb + bx) * 64;
        const bool changed = std::memcmp(&ca.blocks[at], &cb.blocks[at], 64 * sizeof(JCOEF)) != 0;
        // A single-component picture has one block per MCU.
        const int mx = single ? bx * 8 / mcu_w : bx / ca.h, my = single ? by * 8 / mcu_h : by / ca.v;
        const bool under = mx >= mx0 && mx <= mx1 && my >= my0 && my <= my1;
        if (changed) (under ? diff.inside : diff.outside)++;
      }
  }
  return diff;
}

// ---------------------------------------------------------------- fixture

class Watermark : public ::testing::Test {
 protected:
  // Position 9 is the bottom-right corner of kPositions. Alpha 255 is fully opaque. Ratios of 1.0
  // allow a logo as large as the picture.
  storage::TRDataKey Key(const std::string& logo, int position = 9, int alpha = 255) {
    storage::TRDataKey key;
    key.imgmark = true;
    key.imgmarkfilename = logo;
    key.imgwz = position;
    key.imgalpha = alpha;
    key.logow = key.logoh = 1.0f;
    return key;
  }
  std::string Logo(const Raster& r, const std::string& name = "logo.png") {
    const std::string path = dir.File(name);
    WriteFile(path, Encode(ImageFormat::kPng, r));
    return path;
  }
  TempDir dir;
};

// ---------------------------------------------------------------- placement

struct PositionCase {
  int position, x, y;
};
// For a 300×200 picture and a 100×50 logo, x is 0, (300−100)/2 = 100 or 200, and y is 0, 75 or
// 150. Position 0 lands at the centre, like 5.
const PositionCase kPositions[] = {{1, 0, 0},    {2, 100, 0},  {3, 200, 0},   {4, 0, 75},  {5, 100, 75},
                                   {6, 200, 75}, {7, 0, 150},  {8, 100, 150}, {9, 200, 150}, {0, 100, 75}};

class WatermarkPlacement : public Watermark, public ::testing::WithParamInterface<ImageFormat> {};

TEST_P(WatermarkPlacement, LogoLandsAtEachPosition) {
  const ImageFormat format = GetParam();
  const char* ext = format == ImageFormat::kPng ? "png" : format == ImageFormat::kGif ? "gif" : format == ImageFormat::kBmp ? "bmp" : "jpg";
  const std::string logo = Logo(MakeRaster(100, 50, Solid(kRed)));
  // Lossless formats are exact; a JPEG is checked away from block edges.
  const int tolerance = format == ImageFormat::kJpeg ? 48 : 0;
  const int margin = format == ImageFormat::kJpeg ? 8 : 0;
  for (const PositionCase& c : kPositions) {
    SCOPED_TRACE("position " + std::to_string(c.position));
    const std::string path = dir.File(std::string("picture.") + ext);
    WriteFile(path, Encode(format, MakeRaster(300, 200, Solid(kBlue))));
    // 0 means the picture was stamped and saved.
    ASSERT_EQ(ApplyWatermark(Key(logo, c.position), path), 0);
    const Raster r = Decode(ReadFile(path));
    ASSERT_EQ(r.width, 300);
    ASSERT_EQ(r.height, 200);
    auto near = [&](int x, int y, Rgba want) {
      const std::uint8_t* p = r.Pixel(x, y);
      return std::abs(p[0] - want.r) <= tolerance && std::abs(p[1] - want.g) <= tolerance &&
             std::abs(p[2] - want.b) <= tolerance;
    };
    // Corners of the logo, and just outside it where there is room.
    EXPECT_TRUE(near(c.x + margin, c.y + margin, kRed));
    EXPECT_TRUE(near(c.x + 99 - margin, c.y + 49 - margin, kRed));
    // Each outside pixel is checked only where the picture has room beyond the logo.
    if (c.x >= 1 + margin) {
      EXPECT_TRUE(near(c.x - 1 - margin, c.y + 25, kBlue));
    }
    if (c.x + 100 + margin < 300) {
      EXPECT_TRUE(near(c.x + 100 + margin, c.y + 25, kBlue));
    }
    if (c.y >= 1 + margin) {
      EXPECT_TRUE(near(c.x + 50, c.y - 1 - margin, kBlue));
    }
    if (c.y + 50 + margin < 200) {
      EXPECT_TRUE(near(c.x + 50, c.y + 50 + margin, kBlue));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, WatermarkPlacement,
                         ::testing::Values(ImageFormat::kPng, ImageFormat::kGif, ImageFormat::kBmp, ImageFormat::kJpeg),
                         [](const ::testing::TestParamInfo<ImageFormat>& info) {
                           switch (info.param) {
                             case ImageFormat::kPng: return std::string("Png");
                             case ImageFormat::kGif: return std::string("Gif");
                             case ImageFormat::kBmp: return std::string("Bmp");
                             default: return std::string("Jpeg");
                           }
                         });

// A logo wider than the picture allows it (ratio > 1) is cut at the edge.
TEST_F(Watermark, LogoLargerThanPictureIsCutAtTheEdge) {
  // A ratio of 2.0 allows the 400-wide logo. At position 9 it is cut to the picture, covering x
  // 0..299 and y 150..199. The pixel at y 149 stays blue.
  const std::string logo = Logo(MakeRaster(400, 50, Solid(kRed)));
  const std::string path = dir.File("p.png");
  WriteFile(path, Encode(ImageFormat::kPng, MakeRaster(300, 200, Solid(kBlue))));
  auto key = Key(logo, 9);
  key.logow = 2.0f;
  ASSERT_EQ(ApplyWatermark(key, path), 0);
  const Raster r = Decode(ReadFile(path));
  EXPECT_EQ(r.Pixel(0, 199)[0], 255);
  EXPECT_EQ(r.Pixel(299, 150)[0], 255);
  EXPECT_EQ(r.Pixel(150, 149)[2], 255);
}

// ---------------------------------------------------------------- blending

struct BlendCase {
  const char* name;
  int logo_alpha, opacity;
  Rgba want;
};

TEST_F(Watermark, OpacityAndLogoAlphaBlend) {
  // The logo's alpha and the opacity multiply. At 255 and 128, red is 255·128/255 = 128 and blue
  // keeps 127. Both at 128 give about 64/255, so red is 64 and blue 191.
  const BlendCase cases[] = {
      {"opaque", 255, 255, {255, 0, 0, 255}},
      {"opacity 128", 255, 128, {128, 0, 127, 255}},
      {"logo alpha 128", 128, 255, {128, 0, 127, 255}},
      {"both 128", 128, 128, {64, 0, 191, 255}},
      {"invisible", 255, 0, {0, 0, 255, 255}},
  };
  for (const BlendCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logo =
        Logo(MakeRaster(100, 50, Solid({255, 0, 0, static_cast<std::uint8_t>(c.logo_alpha)}), true));
    const std::string path = dir.File("p.png");
    WriteFile(path, Encode(ImageFormat::kPng, MakeRaster(300, 200, Solid(kBlue))));
    ASSERT_EQ(ApplyWatermark(Key(logo, 9, c.opacity), path), 0);
    const Raster r = Decode(ReadFile(path));
    const std::uint8_t* p = r.Pixel(250, 175);
    EXPECT_EQ(p[0], c.want.r);
    EXPECT_EQ(p[1], c.want.g);
    EXPECT_EQ(p[2], c.want.b);
    // The logo starts at x 200, so x 199 keeps the background.
    EXPECT_EQ(r.Pixel(199, 175)[2], 255);  // left of the logo
  }
}

TEST_F(Watermark, JpegBlendsAtOpacity) {
  const std::string logo = Logo(MakeRaster(100, 48, Solid({255, 255, 255, 255})));
  const std::string path = dir.File("p.jpg");
  // Quality 100 at 4:4:4 keeps the blend close. At 304×208 the logo sits at (204, 160), so (250,
  // 180) is inside it.
  JpegLayout layout{"444", 3, 1, 1};
  layout.quality = 100;
  WriteFile(path, MakeJpeg(304, 208, layout, Solid({0, 0, 0, 255})));
  ASSERT_EQ(ApplyWatermark(Key(logo, 9, 128), path), 0);
  const Raster r = Decode(ReadFile(path));
  const std::uint8_t* p = r.Pixel(250, 180);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], 128, 3);
}

// ---------------------------------------------------------------- refusals

TEST_F(Watermark, WarningCodesLeaveThePictureAsItWas) {
  const std::string logo = Logo(MakeRaster(100, 50, Solid(kRed)));
  const std::string png = Encode(ImageFormat::kPng, MakeRaster(300, 200, Texture));
  const std::string jpeg = MakeJpeg(300, 200, JpegLayout{"420"}, Texture);
  const std::string gif = Encode(ImageFormat::kGif, MakeRaster(300, 200, Texture));
  const std::string bmp = Encode(ImageFormat::kBmp, MakeRaster(300, 200, Texture));
  WriteFile(dir.File("broken-logo.png"), png.substr(0, png.size() / 2));
  WriteFile(dir.File("text-logo.gif"), "GIF? no");
  struct Case {
    const char* name;
    std::string file, content;
    std::string logo;
    bool on;
    int code;
  } cases[] = {
      {"watermark off", "a.png", png, logo, false, 0},
      {"not a picture extension", "a.txt", png, logo, true, 0},
      {"no logo name", "a.png", png, "", true, 1},
      {"missing picture", "", "", logo, true, 2},
      {"missing logo", "a.png", png, dir.File("none.png"), true, 3},
      {"text named jpg", "a.jpg", "<html>not found</html>", logo, true, 4},
      {"empty file", "a.png", "", logo, true, 4},
      {"truncated png", "a.png", png.substr(0, png.size() * 2 / 3), logo, true, 4},
      {"truncated jpeg", "a.jpg", jpeg.substr(0, jpeg.size() * 2 / 3), logo, true, 4},
      {"truncated gif", "a.gif", gif.substr(0, gif.size() * 2 / 3), logo, true, 4},
      {"truncated bmp", "a.bmp", bmp.substr(0, bmp.size() * 2 / 3), logo, true, 4},
      {"truncated logo", "a.png", png, dir.File("broken-logo.png"), true, 5},
      {"text logo", "a.png", png, dir.File("text-logo.gif"), true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing-picture case points at a file that is never written.
    const std::string path = c.file.empty() ? dir.File("nowhere.png") : dir.File(c.file);
    if (!c.file.empty()) WriteFile(path, c.content);
    auto key = Key(c.logo);
    key.imgmark = c.on;
    std::string note;
    EXPECT_EQ(ApplyWatermark(key, path, &note), c.code);
    if (!c.file.empty()) {
      EXPECT_EQ(ReadFile(path), c.content);
    }
    if (c.code >= 4) {
      EXPECT_FALSE(note.empty());
    }
    // Each case's file is removed, so the next case starts with a clean folder.
    std::remove(path.c_str());
  }
  // No temporary file is left behind.
  EXPECT_EQ(std::system(("test -z \"$(ls -A " + dir.path() + " | grep wm-)\"").c_str()), 0);
}

TEST_F(Watermark, LogoTooLargeForTheRatiosLeavesPictureUntouched) {
  const std::string path = dir.File("p.png");
  const std::string png = Encode(ImageFormat::kPng, MakeRaster(300, 200, Solid(kBlue)));
  struct Case {
    int w, h;
    float rw, rh;
  } cases[] = {{301, 50, 1.0f, 1.0f}, {100, 201, 1.0f, 1.0f}, {100, 50, 0.3f, 1.0f}, {100, 50, 1.0f, 0.2f}};
  for (const Case& c : cases) {
    WriteFile(path, png);
    auto key = Key(Logo(MakeRaster(c.w, c.h, Solid(kRed))));
    key.logow = c.rw;
    key.logoh = c.rh;
    std::string note;
    EXPECT_EQ(ApplyWatermark(key, path, &note), 0);
    EXPECT_EQ(ReadFile(path), png);
    EXPECT_TRUE(note.empty());
  }
}

// 30000 × 30000 pixels announced in the header: refused before any pixel
// memory is taken.
TEST_F(Watermark, DecompressionBombIsRefusedWithBoundedMemory) {
  const std::string logo = Logo(MakeRaster(100, 50, Solid(kRed)));
  // GIF and BMP store sides little-endian.
  auto le16 = [](std::string& s, size_t at, unsigned v) {
    s[at] = static_cast<char>(v & 255);
    s[at + 1] = static_cast<char>(v >> 8);
  };
  // PNG: a valid IHDR chunk for 30000 × 30000 and a zlib stream of zero rows.
  std::string png = Encode(ImageFormat::kPng, MakeRaster(8, 8, Solid(kBlue)));
  for (int i = 0; i < 2; ++i) {
    const unsigned v = 30000;
    // The IHDR data follows the 8-byte signature and the chunk's length and type. Width is at 16
    // and height at 20, big-endian in 4 bytes.
    const size_t at = 16 + 4 * static_cast<size_t>(i);
    png[at] = 0, png[at + 1] = 0, png[at + 2] = static_cast<char>(v >> 8), png[at + 3] = static_cast<char>(v & 255);
  }
  // The chunk CRC covers the type and the 13 data bytes (17 bytes from 12). It is stored
  // big-endian at 29, so the altered header stays valid.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  for (int i = 0; i < 4; ++i) png[29 + static_cast<size_t>(i)] = static_cast<char>(crc >> (24 - 8 * i));
  // JPEG: the frame header's height and width.
  std::string jpeg = MakeJpeg(16, 16, JpegLayout{"420"}, Texture);
  const size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // The frame header stores height at +5 and width at +7, big-endian.
  for (size_t at : {sof + 5, sof + 7}) jpeg[at] = static_cast<char>(30000 >> 8), jpeg[at + 1] = static_cast<char>(30000 & 255);
  // GIF: the logical screen.
  std::string gif = Encode(ImageFormat::kGif, MakeRaster(8, 8, Solid(kBlue)));
  le16(gif, 6, 30000);
  le16(gif, 8, 30000);
  // BMP: the info header.
  std::string bmp = Encode(ImageFormat::kBmp, MakeRaster(8, 8, Solid(kBlue)));
  le16(bmp, 18, 30000);
  // Only the low 16 bits of BMP's 32-bit sides are written. The upper bytes are already zero for
  // an 8×8 picture.
  le16(bmp, 22, 30000);

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
           {"bomb.png", png}, {"bomb.jpg", jpeg}, {"bomb.gif", gif}, {"bomb.bmp", bmp}}) {
    SCOPED_TRACE(name);
    const std::string path = dir.File(name);
    WriteFile(path, data);
    std::string note;
    EXPECT_EQ(ApplyWatermark(Key(logo), path, &note), 4);
    EXPECT_EQ(ReadFile(path), data);
    EXPECT_NE(note.find("too large"), std::string::npos) << note;
  }
  // The logo is a bomb too.
  const std::string path = dir.File("p.png");
  const std::string fine = Encode(ImageFormat::kPng, MakeRaster(300, 200, Solid(kBlue)));
  WriteFile(path, fine);
  // The PNG bomb written above serves as the logo and is refused as a logo with 5.
  EXPECT_EQ(ApplyWatermark(Key(dir.File("bomb.png")), path), 5);
  EXPECT_EQ(ReadFile(path), fine);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // On Linux ru_maxrss is in kilobytes, so the peak may grow by less than 64 MB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KB";
}

// A GIF stores its sides in 16 bits and a JPEG allows 65,500: a wider or
// taller picture cannot be written in that format, and says so.
TEST_F(Watermark, PictureTooWideForItsFormatIsNotWritten) {
  struct Case {
    int w, h;
    ImageFormat format;
    const char* name;
  } cases[] = {{70000, 2, ImageFormat::kGif, "p.gif"},
               {2, 65536, ImageFormat::kGif, "q.gif"},
               {70000, 2, ImageFormat::kJpeg, "p.jpg"}};
  const std::string logo = Logo(MakeRaster(2, 2, Solid(kRed)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Raster r = MakeRaster(c.w, c.h, Solid(kBlue));
    std::FILE* f = std::tmpfile();
    std::string error;
    // Each encoder must refuse the oversized raster and say why.
    const bool ok = c.format == ImageFormat::kGif ? EncodeGif(r, f, &error) : EncodeJpegPixels(r, 75, f, &error);
    std::fclose(f);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(error.empty());
    // Through the watermark: a PNG saved under the name; the file stays.
    const std::string path = dir.File(c.name);
    const std::string png = Encode(ImageFormat::kPng, r);
    WriteFile(path, png);
    std::string note;
    // Code 6 means the stamped picture could not be written in its format. The original PNG bytes
    // stay in place.
    EXPECT_EQ(ApplyWatermark(Key(logo, 1), path, &note), 6);
    EXPECT_FALSE(note.empty());
    EXPECT_EQ(ReadFile(path), png);
  }
}

// ---------------------------------------------------------------- memory

// The frame header's height and width.
std::string SetJpegSize(std::string jpeg, int w, int h) {
  // Same offsets as SetQuantSlot's frame header: height at +5 and width at +7.
  for (size_t at = 2; at + 9 < jpeg.size(); ++at) {
    const auto m = static_cast<unsigned char>(jpeg[at + 1]);
    if (jpeg[at] == '\xFF' && (m == 0xC0 || m == 0xC1 || m == 0xC2)) {
      jpeg[at + 5] = static_cast<char>(h >> 8), jpeg[at + 6] = static_cast<char>(h & 255);
      jpeg[at + 7] = static_cast<char>(w >> 8), jpeg[at + 8] = static_cast<char>(w & 255);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// The pictures of the outside review, as headers of 7071 × 7071 (50
// megapixels, within the pixel cap): their coefficients and pixels need far
// more than the budget, so they are refused from the header alone. Before,
// the CMYK one took 958 MB.
TEST_F(Watermark, PicturesBeyondTheMemoryBudgetAreRefusedFromTheirHeader) {
  const std::string logo = Logo(MakeRaster(100, 50, Solid(kRed)));
  const JpegLayout cmyk{"CMYK", 4, 1, 1, true}, full{"444", 3, 1, 1, true}, baseline{"444", 3, 1, 1};
  struct Case {
    const char* name;
    const char* file;
    std::string content;
  } cases[] = {
      {"progressive CMYK", "a.jpg", SetJpegSize(MakeJpeg(16, 16, cmyk, Texture), 7071, 7071)},
      {"progressive 4:4:4", "b.jpg", SetJpegSize(MakeJpeg(16, 16, full, Texture), 7071, 7071)},
      {"baseline 4:4:4", "c.jpg", SetJpegSize(MakeJpeg(16, 16, baseline, Texture), 7071, 7071)},
      {"progressive 4:4:4 decoded whole", "d.png", SetJpegSize(MakeJpeg(16, 16, full, Texture), 7071, 7071)},
  };
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.file);
    WriteFile(path, c.content);
    std::string note;
    EXPECT_EQ(ApplyWatermark(Key(logo), path, &note), 4);
    EXPECT_NE(note.find("memory allowed"), std::string::npos) << note;
    EXPECT_EQ(ReadFile(path), c.content);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KB";
}

// The same rule at a small scale, where the pictures can be decoded: each is
// refused under a budget below what it needs and stamped under one above.
TEST_F(Watermark, MemoryBudgetDecidesWhatIsStamped) {
  const std::string logo = Logo(MakeRaster(100, 50, Solid(kRed)));
  const Raster raster = MakeRaster(1000, 700, Texture);
  // Two colours in a checkerboard keep the GIF within its palette.
  const Raster few_colours = MakeRaster(1000, 700, [](int x, int y) {
    return (x / 10 + y / 10) % 2 ? Rgba{10, 20, 30, 255} : Rgba{200, 100, 50, 255};
  });
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    std::uint64_t refused_under, stamped_under;  // MB
  } cases[] = {
      // 2.8 MB of pixels, 0.2 MB of rows, 1 MB of tables
      {"PNG", "a.png", Encode(ImageFormat::kPng, raster), 3, 12},
      {"GIF", "b.gif", Encode(ImageFormat::kGif, few_colours), 3, 12},
      // the file's 2.1 MB on top
      {"BMP", "c.bmp", Encode(ImageFormat::kBmp, raster), 5, 16},
      // 4.2 MB of coefficients
      {"progressive 4:4:4 JPEG", "d.jpg", MakeJpeg(1000, 700, JpegLayout{"444", 3, 1, 1, true}, Texture), 5, 16},
      // 5.6 MB of coefficients and 2.8 MB of pixels, decoded whole
      {"progressive CMYK JPEG", "e.jpg", MakeJpeg(1000, 700, JpegLayout{"CMYK", 4, 1, 1, true}, Texture), 8, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.file);
    WriteFile(path, c.content);
    std::string note;
    // The budget is given in bytes, and << 20 turns MB into bytes. The same file is first refused,
    // then stamped under the larger budget.
    EXPECT_EQ(ApplyWatermark(Key(logo), path, &note, c.refused_under << 20), 4);
    EXPECT_NE(note.find("memory allowed"), std::string::npos) << note;
    EXPECT_EQ(ReadFile(path), c.content);
    EXPECT_EQ(ApplyWatermark(Key(logo), path, &note, c.stamped_under << 20), 0) << note;
    EXPECT_NE(ReadFile(path), c.content);
  }
  // The logo is decoded first, within what the picture's file leaves: a
  // logo that cannot fit is refused as a logo.
  const std::string path = dir.File("f.png");
  const std::string small = Encode(ImageFormat::kPng, MakeRaster(100, 100, Texture));
  WriteFile(path, small);
  std::string note;
  // A 2 MB budget leaves no room for the 600×400 logo, so the logo is refused with 5 before the
  // picture is touched.
  EXPECT_EQ(ApplyWatermark(Key(Logo(MakeRaster(600, 400, Texture), "big-logo.png")), path, &note, 2u << 20), 5);
  EXPECT_NE(note.find("memory allowed"), std::string::npos) << note;
  EXPECT_EQ(ReadFile(path), small);
}

// ---------------------------------------------------------------- JPEG blocks

// Bytes the heap holds right now (the sanitizer's allocator keeps its own
// count).
std::uint64_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || KESTRIN_HAS_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  // uordblks counts bytes in use in the arena, and hblkhd counts bytes in mmap'd blocks.
  return m.uordblks + m.hblkhd;
#endif
}

// Pictures whose reading stops inside libjpeg at different stages: nothing
// the stamp had taken may stay behind. Before, every such picture lost its
// decoded blocks (about 200 KB here), and the heap grew by tens of MB.
TEST_F(Watermark, PicturesLibjpegGivesUpOnLeaveTheHeapFlat) {
  // A 128×96 logo at alpha 200 makes the stamp take real blocks before the decode gives up.
  const std::string logo = Logo(MakeRaster(128, 96, Solid({255, 255, 255, 200}), true));
  JpegLayout cmyk{"progressive CMYK", 4, 1, 1, true};
  struct Case {
    const char* name;
    std::string file, jpeg;
  } cases[] = {
      {"later component scans missing", "a.jpg", DropScansOf(MakeJpeg(304, 208, SequentialApart(), Texture), {2, 3})},
      {"impossible band in a later scan", "b.jpg", SetScanBand(MakeJpeg(304, 208, ProgressiveApart(), Texture), 3, 9, 2)},
      {"CMYK, impossible band in a later scan", "c.jpg",
       SetScanBand(MakeJpeg(304, 208, cmyk, Solid({200, 100, 50, 255})), 3, 9, 2)},
      {"decoded whole, impossible band", "d.png", SetScanBand(MakeJpeg(304, 208, ProgressiveApart(), Texture), 3, 9, 2)},
  };
  // Only the first round checks codes and notes. The others only repeat the work.
  auto round = [&](bool check) {
    for (const Case& c : cases) {
      const std::string path = dir.File(c.file);
      WriteFile(path, c.jpeg);
      std::string note;
      const int code = ApplyWatermark(Key(logo, 9), path, &note);
      if (check) {
        EXPECT_EQ(code, 4) << c.name << ": " << note;
        EXPECT_FALSE(note.empty()) << c.name;
      }
    }
  };
  // Five warm-up rounds let one-time allocations settle before the heap is measured. Then 500
  // pictures may grow it by less than 8 MB.
  for (int i = 0; i < 5; ++i) round(i == 0);
  const std::uint64_t before = HeapInUse();
  for (int i = 0; i < 125; ++i) round(false);  // 500 pictures
  const std::uint64_t after = HeapInUse();
  EXPECT_LT(after, before + (8u << 20)) << "heap grew from " << before << " to " << after << " bytes";
}


// A colour component that no scan carries has no quantisation table of its
// own; the one its frame header names may be a slot never defined or outside
// the four there are. Such a picture is unreadable, whichever path reads it.
TEST_F(Watermark, JpegWithAComponentNoScanCarriesIsRefused) {
  // Each case is also used as the logo for a good picture, which must then fail with 5 and the
  // same note.
  const std::string logo = Logo(MakeRaster(40, 30, Solid(kRed)));
  const std::string good_logo_picture = Encode(ImageFormat::kPng, MakeRaster(300, 200, Solid(kBlue)));
  const std::string progressive = MakeJpeg(64, 48, ProgressiveApart(), Solid({90, 140, 200, 255}));
  const std::string sequential = MakeJpeg(64, 48, SequentialApart(), Solid({90, 140, 200, 255}));
  struct Case {
    const char* name;
    std::string jpeg;
  } cases[] = {
      {"progressive, Cr in no scan, table slot 17", SetQuantSlot(DropScansOf(progressive, {3}), 2, 17)},
      {"progressive, Cr in no scan, table slot 160", SetQuantSlot(DropScansOf(progressive, {3}), 2, 160)},
      {"progressive, Cr in no scan, table slot 2 never defined", SetQuantSlot(DropScansOf(progressive, {3}), 2, 2)},
      {"progressive, Cr in no scan, its slot defined", DropScansOf(progressive, {3})},
      {"progressive, Y in no scan", DropScansOf(progressive, {1})},
      {"sequential, the Cb and Cr scans missing", DropScansOf(sequential, {2, 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The crafted files stay under 1 KB, so a refusal cannot come from the memory budget.
    ASSERT_LT(c.jpeg.size(), 1024u);
    // Stamped block by block, decoded whole (named .png), and as the logo.
    for (const char* name : {"p.jpg", "p.png"}) {
      SCOPED_TRACE(name);
      const std::string path = dir.File(name);
      WriteFile(path, c.jpeg);
      std::string note;
      EXPECT_EQ(ApplyWatermark(Key(logo, 9), path, &note), 4);
      EXPECT_NE(note.find("no scan"), std::string::npos) << note;
      EXPECT_EQ(ReadFile(path), c.jpeg);
    }
    WriteFile(dir.File("bad-logo.jpg"), c.jpeg);
    const std::string path = dir.File("q.png");
    WriteFile(path, good_logo_picture);
    std::string note;
    EXPECT_EQ(ApplyWatermark(Key(dir.File("bad-logo.jpg"), 9), path, &note), 5);
    EXPECT_NE(note.find("no scan"), std::string::npos) << note;
  }
}


class WatermarkJpegBlocks : public Watermark, public ::testing::WithParamInterface<JpegLayout> {};

TEST_P(WatermarkJpegBlocks, OnlyBlocksUnderTheLogoChange) {
  const JpegLayout layout = GetParam();
  // A logo with soft alpha, off the block grid.
  const std::string logo = Logo(
      MakeRaster(
          100, 50,
          [](int x, int y) {
            // The first 10 rows and columns are fully transparent and the rest vary, so the logo's
            // visible edge falls off the block grid.
            return Rgba{255, 255, 255, static_cast<std::uint8_t>(x < 10 || y < 10 ? 0 : (x * 2 + y) % 256)};
          },
          true));
  for (int position : {9, 5, 1}) {
    SCOPED_TRACE("position " + std::to_string(position));
    const std::string path = dir.File("p.jpg");
    // 301×203 is not a multiple of any MCU size, so the right and bottom MCUs are partial.
    const std::string before = MakeJpeg(301, 203, layout, Texture);
    WriteFile(path, before);
    std::string note;
    ASSERT_EQ(ApplyWatermark(Key(logo, position, 200), path, &note), 0);
    EXPECT_TRUE(note.empty()) << note;
    const std::string after = ReadFile(path);
    const Coefficients a = ReadCoefficients(before), b = ReadCoefficients(after);
    EXPECT_EQ(b.progressive, layout.progressive);
    // At 301×203, position 9 puts the logo at (201, 153) and position 5 at (100, 76), since 201/2
    // and 153/2 round down. Position 1 puts it at (0, 0).
    const int x = position == 9 ? 201 : position == 5 ? 100 : 0;
    const int y = position == 9 ? 153 : position == 5 ? 76 : 0;
    const BlockDiff diff = CompareBlocks(a, b, x, y, x + 100, y + 50);
    EXPECT_EQ(diff.outside, 0);
    EXPECT_GT(diff.inside, 0);
    // The stamped area shows the logo.
    const Raster r = Decode(after);
    // A white logo at opacity 200 must raise green by more than 20 under its middle.
    EXPECT_GT(r.Pixel(x + 60, y + 30)[1], Decode(before).Pixel(x + 60, y + 30)[1] + 20);
  }
}

// The layouts are 4:2:0, 4:4:4, 4:2:2, grey, progressive, and restarts every 3 MCUs.
INSTANTIATE_TEST_SUITE_P(Layouts, WatermarkJpegBlocks,
                         ::testing::Values(JpegLayout{"YCbCr420"}, JpegLayout{"YCbCr444", 3, 1, 1},
                                           JpegLayout{"YCbCr422", 3, 2, 1}, JpegLayout{"Grey", 1, 1, 1},
                                           JpegLayout{"Progressive", 3, 2, 2, true},
                                           JpegLayout{"Restarts", 3, 2, 2, false, 3}),
                         [](const ::testing::TestParamInfo<JpegLayout>& info) { return std::string(info.param.name); });

TEST_F(Watermark, JpegKeepsExifAndEveryMarker) {
  // An EXIF block with orientation 6 (rotated), an ICC-like APP2 and a comment.
  std::string exif("Exif\0\0MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32);
  const std::vector<Marker> markers = {
      {JPEG_APP0 + 1, exif}, {JPEG_APP0 + 2, std::string("ICC_PROFILE\0\x01\x01profile", 21)}, {JPEG_COM, "made here"}};
  const std::string before = MakeJpeg(300, 200, JpegLayout{"420"}, Texture, markers);
  const std::string path = dir.File("p.jpeg");
  WriteFile(path, before);
  ASSERT_EQ(ApplyWatermark(Key(Logo(MakeRaster(100, 50, Solid(kRed)))), path), 0);
  const std::string after = ReadFile(path);
  ASSERT_NE(after, before);
  // Every saved marker must come back in the same order with the same bytes.
  EXPECT_EQ(ReadCoefficients(after).markers, ReadCoefficients(before).markers);
  EXPECT_NE(after.find(exif), std::string::npos);
}

TEST_F(Watermark, CmykJpegIsEncodedWholeWithANote) {
  // A CMYK picture is not stamped block by block. It is decoded and encoded whole, and the note
  // says so.
  const std::string before = MakeJpeg(300, 200, JpegLayout{"CMYK", 4, 1, 1}, Solid({255, 255, 255, 255}));
  const std::string path = dir.File("p.jpg");
  WriteFile(path, before);
  std::string note;
  ASSERT_EQ(ApplyWatermark(Key(Logo(MakeRaster(100, 50, Solid(kRed)))), path, &note), 0);
  EXPECT_NE(note.find("CMYK"), std::string::npos) << note;
  const Coefficients a = ReadCoefficients(before), b = ReadCoefficients(ReadFile(path));
  ASSERT_EQ(b.components.size(), 4u);
  EXPECT_EQ(b.markers, a.markers);  // the Adobe marker with it
  // The blocks under the logo at the bottom right must have changed.
  EXPECT_GT(CompareBlocks(a, b, 200, 150, 300, 200).inside, 0);
}

TEST_F(Watermark, GifKeepsTransparencyAndUntouchedColours) {
  // Four exact colours and a transparent corner.
  const Raster source = MakeRaster(
      300, 200,
      [](int x, int y) {
        // The top-left 20×20 corner is fully transparent and must stay so.
        if (x < 20 && y < 20) return Rgba{0, 0, 0, 0};
        return (x / 10 + y / 10) % 2 ? Rgba{10, 20, 30, 255} : Rgba{200, 100, 50, 255};
      },
      true);
  const std::string path = dir.File("p.gif");
  WriteFile(path, Encode(ImageFormat::kGif, source));
  // A gradient logo brings more than 256 colours.
  const std::string logo = Logo(MakeRaster(100, 50, [](int x, int y) {
    // Red runs 0..198 and green 0..245, giving more colours than a palette can hold.
    return Rgba{static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 5), 128, 255};
  }));
  ASSERT_EQ(ApplyWatermark(Key(logo, 9, 255), path), 0);
  const Raster r = Decode(ReadFile(path));
  EXPECT_EQ(r.Pixel(5, 5)[3], 0);
  // Pixels above the logo (y < 150) and right of the transparent corner must keep their exact
  // colour.
  for (int y = 0; y < 150; y += 7)
    for (int x = 20; x < 300; x += 11)
      ASSERT_EQ(std::memcmp(r.Pixel(x, y), source.Pixel(x, y), 4), 0) << x << "," << y;
  const std::uint8_t* p = r.Pixel(250, 175);
  // At (250, 175) the logo pixel is (50, 25), with red 100 and green 125. The tolerance of 24
  // allows for the reduced palette.
  EXPECT_NEAR(p[0], 100, 24);
  EXPECT_NEAR(p[1], 125, 24);
}

}  // namespace
}  // namespace kestrin::publish
