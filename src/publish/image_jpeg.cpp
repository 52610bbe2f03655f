#include "publish/image_jpeg.h"

// jpeglib.h needs size_t and FILE declared first.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace kestrin::publish {

namespace {

// libjpeg reports an error by calling error_exit, which must not return:
// ours jumps back to the setjmp of the function that made the call. Each such
// function (marked "Arms the jump") keeps only trivially destructible locals,
// since a longjmp runs no destructors, and works on buffers its caller owns;
// so a picture that ends inside libjpeg loses nothing. Warnings are counted
// and a premature end of the data is remembered, since libjpeg itself only
// warns about a truncated file and fills the rest with grey.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool truncated;
};

[[noreturn]] void OnError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void OnMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  ++cinfo->err->num_warnings;
  if (cinfo->err->msg_code == JWRN_JPEG_EOF) err->truncated = true;
}

void InitErrors(ErrorManager* err) {
  jpeg_std_error(&err->pub);
  err->pub.error_exit = OnError;
  err->pub.emit_message = OnMessage;
  err->message[0] = '\0';
  err->truncated = false;
}

bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// libjpeg's own bound on what it allocates for whole-picture buffers: beyond
// it, it would need a backing store it does not have, and fails.
void LimitLibjpeg(j_common_ptr cinfo, std::uint64_t bytes) {
  cinfo->mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(bytes, LONG_MAX));
}

std::uint64_t RoundUp(std::uint64_t v, std::uint64_t m) { return (v + m - 1) / m * m; }

// The coefficient arrays libjpeg keeps for a whole picture: 128 bytes per 8×8
// block of every component, padded to whole MCUs (known after the header).
std::uint64_t CoefficientBytes(const jpeg_decompress_struct& d) {
  std::uint64_t total = 0;
  for (int c = 0; c < d.num_components; ++c) {
    const jpeg_component_info& ci = d.comp_info[c];
    total += RoundUp(ci.width_in_blocks, static_cast<std::uint64_t>(ci.h_samp_factor)) *
             RoundUp(ci.height_in_blocks, static_cast<std::uint64_t>(ci.v_samp_factor)) * sizeof(JBLOCK);
  }
  return total;
}

// Rows of a JPEG decoder or encoder and the blocks of one MCU row under the
// logo: 64 bytes per pixel of width, component and block row of an MCU.
std::uint64_t JpegRowBytes(const jpeg_decompress_struct& d) {
  return RoundUp(d.image_width, 32) * static_cast<std::uint64_t>(d.num_components) *
         static_cast<std::uint64_t>(d.max_v_samp_factor) * 64;
}

// libjpeg gives a component its quantisation table when the component's
// first scan starts; one that no scan carried keeps a null table, and the
// slot its frame header names may never have been defined or lie outside the
// four there are. Such a picture is refused whole.
int ComponentWithoutScan(const jpeg_decompress_struct& d) {
  for (int c = 0; c < d.num_components; ++c)
    if (!d.comp_info[c].quant_table) return c;
  return -1;
}

std::string NoScanError(int component) {
  return "colour component " + std::to_string(component + 1) + " has no data (no scan carries it)";
}

// The orthonormal 8-point DCT basis: F = T f Tᵀ, f = Tᵀ F T, which is the
// scaling the JPEG coefficients use.
struct DctBasis {
  float t[8][8];
  DctBasis() {
    const double pi = 3.14159265358979323846;
    for (int u = 0; u < 8; ++u)
      for (int x = 0; x < 8; ++x)
        t[u][x] = static_cast<float>((u == 0 ? std::sqrt(1.0 / 8) : 0.5) * std::cos((2 * x + 1) * u * pi / 16));
  }
};
const DctBasis& Basis() {
  static const DctBasis basis;
  return basis;
}

// Dequantises and inverse-transforms one block into 8×8 samples (level
// shifted, not rounded or clamped).
void InverseBlock(const JCOEF* coef, const UINT16* q, float* out, int stride) {
  const auto& t = Basis().t;
  float f[64], tmp[64];
  for (int k = 0; k < 64; ++k) f[k] = static_cast<float>(coef[k]) * q[k];
  for (int u = 0; u < 8; ++u)  // tmp = F T  (rows u, columns x)
    for (int x = 0; x < 8; ++x) {
      float s = 0;
      for (int v = 0; v < 8; ++v) s += f[u * 8 + v] * t[v][x];
      tmp[u * 8 + x] = s;
    }
  for (int y = 0; y < 8; ++y)  // out = Tᵀ tmp
    for (int x = 0; x < 8; ++x) {
      float s = 0;
      for (int u = 0; u < 8; ++u) s += t[u][y] * tmp[u * 8 + x];
      out[y * stride + x] = s + 128.0f;
    }
}

void ForwardBlock(const float* in, int stride, const UINT16* q, JCOEF* coef) {
  const auto& t = Basis().t;
  float tmp[64];
  for (int y = 0; y < 8; ++y)  // tmp = f Tᵀ
    for (int v = 0; v < 8; ++v) {
      float s = 0;
      for (int x = 0; x < 8; ++x) s += (in[y * stride + x] - 128.0f) * t[v][x];
      tmp[y * 8 + v] = s;
    }
  for (int u = 0; u < 8; ++u)  // F = T tmp
    for (int v = 0; v < 8; ++v) {
      float s = 0;
      for (int y = 0; y < 8; ++y) s += t[u][y] * tmp[y * 8 + v];
      const long c = std::lround(s / q[u * 8 + v]);
      coef[u * 8 + v] = static_cast<JCOEF>(std::clamp(c, -32767L, 32767L));
    }
}

float Clamp255(float v) { return std::clamp(v, 0.0f, 255.0f); }

// One component's part of an MCU row of blocks under the logo.
struct StripPlane {
  int sx, sy;      // picture pixels per sample, across and down
  int v;           // block rows of the component in one MCU row
  int bx0, bw;     // first block column under the logo, and how many
  size_t values;   // offset of its samples in the strip, then of their changes
  size_t changes;
  size_t flags;    // offset of its blocks' "changed" flags
  const UINT16* q;
};

struct StripLayout {
  int x0, y0, x1, y1;  // the part of the picture the logo covers
  int mcu_rows;        // pixel rows per MCU row
  int n;
  StripPlane planes[3];
};

}  // namespace

struct JpegPicture::Impl {
  std::string data;  // the file, until it has been read
  ErrorManager err{};
  jpeg_decompress_struct src{};
  jpeg_compress_struct dst{};
  bool src_created = false, dst_created = false;
  std::uint64_t memory_limit = 0;
  bool multiple_scans = false;
  int width = 0, height = 0;
  // Block by block: the coefficients, and the blocks of one MCU row under
  // the logo as samples.
  bool blocks = false;
  jvirt_barray_ptr* coefficients = nullptr;
  std::vector<float> strip;
  std::vector<std::uint8_t> flags;
  // Decoded whole: why, the pixels, and the source's markers for an encoder
  // already set up like the source (the decoder is gone by then).
  std::string reason;
  std::vector<JSAMPLE> pixels;
  int channels = 0;
  J_COLOR_SPACE pixel_space = JCS_RGB;
  bool inverted_inks = false;
  struct SavedMarker {
    int code;
    std::string bytes;
  };
  std::vector<SavedMarker> markers;

  ~Impl() {
    if (dst_created) jpeg_destroy_compress(&dst);
    if (src_created) jpeg_destroy_decompress(&src);
  }

  // Arm the jump.
  bool ReadHeader();
  bool ReadCoefficients();
  bool DecodePixels();
  bool PrepareEncoder();
  bool WriteBlocks(const Raster& logo, const StripLayout& layout, int x, int y, int opacity, std::FILE* out);
  bool WritePixels(std::FILE* out);
  // Called where the jump is armed; only trivially destructible locals.
  void StampStrip(const Raster& logo, const StripLayout& layout, int row, int x, int y, int opacity);
  // No libjpeg calls.
  StripLayout LayOutStrip(const Raster& logo, int x, int y);
  void BlendPixels(const Raster& logo, int x, int y, int opacity);
};

JpegPicture::JpegPicture() : impl_(std::make_unique<Impl>()) {}
JpegPicture::~JpegPicture() = default;
int JpegPicture::width() const { return impl_->width; }
int JpegPicture::height() const { return impl_->height; }
bool JpegPicture::block_path() const { return impl_->blocks; }
const std::string& JpegPicture::fallback_reason() const { return impl_->reason; }

bool JpegPicture::Impl::ReadHeader() {
  if (setjmp(err.jump)) return false;
  src_created = true;
  jpeg_create_decompress(&src);
  jpeg_mem_src(&src, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_save_markers(&src, JPEG_COM, 0xFFFF);
  for (int i = 0; i < 16; ++i) jpeg_save_markers(&src, JPEG_APP0 + i, 0xFFFF);
  jpeg_read_header(&src, TRUE);
  multiple_scans = jpeg_has_multiple_scans(&src);
  return true;
}

bool JpegPicture::Impl::ReadCoefficients() {
  if (setjmp(err.jump)) return false;
  coefficients = jpeg_read_coefficients(&src);
  return coefficients != nullptr;
}

bool JpegPicture::Impl::DecodePixels() {
  if (setjmp(err.jump)) return false;
  src.out_color_space = pixel_space;
  jpeg_start_decompress(&src);
  if (src.output_components != channels || static_cast<int>(src.output_width) != width ||
      static_cast<int>(src.output_height) != height)
    return false;
  const size_t row = static_cast<size_t>(width) * static_cast<size_t>(channels);
  while (src.output_scanline < src.output_height) {
    JSAMPROW rows[1] = {&pixels[row * src.output_scanline]};
    if (jpeg_read_scanlines(&src, rows, 1) != 1) break;
  }
  return true;
}

// The encoder of a picture decoded whole: its own quantisation tables,
// sampling, colour space, restart interval, coding and progression.
bool JpegPicture::Impl::PrepareEncoder() {
  if (setjmp(err.jump)) return false;
  dst.err = &err.pub;
  dst_created = true;
  jpeg_create_compress(&dst);
  LimitLibjpeg(reinterpret_cast<j_common_ptr>(&dst), memory_limit - pixels.size());
  dst.image_width = static_cast<JDIMENSION>(width);
  dst.image_height = static_cast<JDIMENSION>(height);
  dst.input_components = channels;
  dst.in_color_space = pixel_space;
  jpeg_set_defaults(&dst);
  jpeg_set_colorspace(&dst, src.jpeg_color_space);
  for (int i = 0; i < NUM_QUANT_TBLS; ++i) {
    if (!src.quant_tbl_ptrs[i]) continue;
    unsigned int table[DCTSIZE2];
    for (int k = 0; k < DCTSIZE2; ++k) table[k] = src.quant_tbl_ptrs[i]->quantval[k];
    jpeg_add_quant_table(&dst, i, table, 100, FALSE);
  }
  for (int c = 0; c < dst.num_components && c < src.num_components; ++c) {
    dst.comp_info[c].h_samp_factor = src.comp_info[c].h_samp_factor;
    dst.comp_info[c].v_samp_factor = src.comp_info[c].v_samp_factor;
    dst.comp_info[c].quant_tbl_no = src.comp_info[c].quant_tbl_no;
  }
  dst.write_JFIF_header = FALSE;
  dst.write_Adobe_marker = FALSE;
  dst.restart_interval = src.restart_interval;
  dst.arith_code = src.arith_code;
  if (src.progressive_mode) jpeg_simple_progression(&dst);
  return true;
}

bool JpegPicture::Load(std::string data, std::uint64_t memory_limit, std::string* error) {
  Impl& m = *impl_;
  m.data = std::move(data);
  m.memory_limit = memory_limit;
  InitErrors(&m.err);
  m.src.err = &m.err.pub;
  if (!m.ReadHeader()) return Fail(error, m.err.message);
  m.width = static_cast<int>(m.src.image_width);
  m.height = static_cast<int>(m.src.image_height);
  if (!DimensionsAllowed(m.src.image_width, m.src.image_height)) return Fail(error, "picture too large");

  // The block path handles grey, YCbCr and RGB pictures whose components are
  // sampled at whole fractions of the largest factor.
  const int maxh = m.src.max_h_samp_factor, maxv = m.src.max_v_samp_factor;
  bool sampling_ok = true;
  for (int c = 0; c < m.src.num_components; ++c)
    sampling_ok = sampling_ok && maxh % m.src.comp_info[c].h_samp_factor == 0 &&
                  maxv % m.src.comp_info[c].v_samp_factor == 0;
  const bool space_ok = (m.src.num_components == 1 && m.src.jpeg_color_space == JCS_GRAYSCALE) ||
                        (m.src.num_components == 3 &&
                         (m.src.jpeg_color_space == JCS_YCbCr || m.src.jpeg_color_space == JCS_RGB));
  if (!space_ok)
    m.reason = m.src.jpeg_color_space == JCS_CMYK || m.src.jpeg_color_space == JCS_YCCK ? "CMYK" : "colour space";
  else if (!sampling_ok)
    m.reason = "sampling";
  m.blocks = space_ok && sampling_ok;

  // What reading and writing will take, before any of it is allocated.
  const std::uint64_t coefficients = CoefficientBytes(m.src);
  const std::uint64_t rows = JpegRowBytes(m.src);
  std::uint64_t pixel_bytes = 0, need = 0;
  if (m.blocks) {
    need = coefficients + rows + kCodecFixedBytes;
  } else {
    if (m.src.jpeg_color_space == JCS_CMYK || m.src.jpeg_color_space == JCS_YCCK)
      m.pixel_space = JCS_CMYK, m.channels = 4;
    else if (m.src.num_components == 1)
      m.pixel_space = JCS_GRAYSCALE, m.channels = 1;
    else
      m.pixel_space = JCS_RGB, m.channels = 3;
    pixel_bytes = static_cast<std::uint64_t>(m.width) * static_cast<std::uint64_t>(m.height) *
                  static_cast<std::uint64_t>(m.channels);
    const std::uint64_t reading = (m.multiple_scans ? coefficients : 0) + pixel_bytes + rows + kCodecFixedBytes;
    const std::uint64_t writing = pixel_bytes + (m.src.progressive_mode ? coefficients : 0) + rows + kCodecFixedBytes;
    need = std::max(reading, writing);
  }
  if (need > memory_limit) return Fail(error, MemoryRefusal(need, memory_limit));
  if (!m.blocks) m.pixels.assign(static_cast<size_t>(pixel_bytes), 0);
  LimitLibjpeg(reinterpret_cast<j_common_ptr>(&m.src), memory_limit - pixel_bytes);

  if (!(m.blocks ? m.ReadCoefficients() : m.DecodePixels()))
    return Fail(error, m.err.message[0] ? m.err.message : "cannot read the picture");
  if (m.err.truncated) return Fail(error, "truncated JPEG");
  const int missing = ComponentWithoutScan(m.src);
  if (missing >= 0) return Fail(error, NoScanError(missing));
  if (m.blocks) {
    // The blocks are written again with the tables the frame names; a table
    // that changed between scans would no longer match its blocks.
    for (int c = 0; c < m.src.num_components; ++c) {
      const jpeg_component_info& ci = m.src.comp_info[c];
      if (std::memcmp(ci.quant_table->quantval, m.src.quant_tbl_ptrs[ci.quant_tbl_no]->quantval,
                      sizeof ci.quant_table->quantval) != 0)
        return Fail(error, "quantisation table changed between scans");
    }
  } else {
    m.inverted_inks = m.src.saw_Adobe_marker;
    for (jpeg_saved_marker_ptr marker = m.src.marker_list; marker; marker = marker->next)
      m.markers.push_back({marker->marker, std::string(reinterpret_cast<const char*>(marker->data), marker->data_length)});
    if (!m.PrepareEncoder()) return Fail(error, m.err.message);
    // The decoder's coefficients go before the encoder takes its own.
    jpeg_destroy_decompress(&m.src);
    m.src_created = false;
  }
  // libjpeg reads nothing more from the file.
  std::string().swap(m.data);
  return true;
}

StripLayout JpegPicture::Impl::LayOutStrip(const Raster& logo, int x, int y) {
  StripLayout s{};
  s.x0 = std::max(x, 0), s.y0 = std::max(y, 0);
  s.x1 = std::min(x + logo.width, width), s.y1 = std::min(y + logo.height, height);
  s.mcu_rows = 8 * src.max_v_samp_factor;
  s.n = src.num_components;
  if (s.x0 >= s.x1 || s.y0 >= s.y1) return s;
  size_t samples = 0, blocks = 0;
  for (int c = 0; c < s.n; ++c) {
    const jpeg_component_info& ci = src.comp_info[c];
    StripPlane& p = s.planes[c];
    p.sx = src.max_h_samp_factor / ci.h_samp_factor;
    p.sy = src.max_v_samp_factor / ci.v_samp_factor;
    p.v = ci.v_samp_factor;
    p.bx0 = s.x0 / p.sx / 8;
    const int bx1 = std::min((s.x1 - 1) / p.sx / 8, static_cast<int>(ci.width_in_blocks) - 1);
    p.bw = bx1 - p.bx0 + 1;
    p.q = ci.quant_table->quantval;
    const size_t count = static_cast<size_t>(p.bw) * 64 * static_cast<size_t>(p.v);
    p.values = samples;
    p.changes = samples + count;
    samples += 2 * count;
    p.flags = blocks;
    blocks += static_cast<size_t>(p.bw) * static_cast<size_t>(p.v);
  }
  strip.assign(samples, 0.0f);
  flags.assign(blocks, 0);
  return s;
}

// Decodes the blocks of MCU row `row` under the logo, blends the logo in and
// quantises the changed blocks again with the picture's own tables.
void JpegPicture::Impl::StampStrip(const Raster& logo, const StripLayout& s, int row, int x, int y, int opacity) {
  auto j = reinterpret_cast<j_common_ptr>(&src);
  for (int c = 0; c < s.n; ++c) {
    const StripPlane& p = s.planes[c];
    const int stride = p.bw * 8;
    float* values = &strip[p.values];
    std::fill(&strip[p.changes], &strip[p.changes] + static_cast<size_t>(stride) * p.v * 8, 0.0f);
    std::fill(&flags[p.flags], &flags[p.flags] + static_cast<size_t>(p.bw) * p.v, std::uint8_t{0});
    JBLOCKARRAY blocks = (*src.mem->access_virt_barray)(j, coefficients[c], static_cast<JDIMENSION>(row * p.v),
                                                         static_cast<JDIMENSION>(p.v), TRUE);
    for (int by = 0; by < p.v; ++by)
      for (int bx = 0; bx < p.bw; ++bx)
        InverseBlock(blocks[by][p.bx0 + bx], p.q, values + static_cast<size_t>(by) * 8 * stride + bx * 8, stride);
  }
  // Where pixel (px, py) has its sample in a plane, and its block.
  auto at = [&](const StripPlane& p, int px, int py) -> size_t {
    return static_cast<size_t>(py / p.sy - row * p.v * 8) * static_cast<size_t>(p.bw * 8) +
           static_cast<size_t>(px / p.sx - p.bx0 * 8);
  };
  auto block = [&](const StripPlane& p, int px, int py) -> size_t {
    return p.flags + static_cast<size_t>((py / p.sy) / 8 - row * p.v) * static_cast<size_t>(p.bw) +
           static_cast<size_t>((px / p.sx) / 8 - p.bx0);
  };
  const int py0 = std::max(s.y0, row * s.mcu_rows), py1 = std::min(s.y1, (row + 1) * s.mcu_rows);
  const int n = s.n;
  for (int py = py0; py < py1; ++py) {
    for (int px = s.x0; px < s.x1; ++px) {
      const std::uint8_t* l = logo.Pixel(px - x, py - y);
      const float a = static_cast<float>(StampAlpha(l[3], opacity)) / 65025.0f;
      if (a <= 0) continue;
      float now[3], next[3];
      for (int c = 0; c < n; ++c) now[c] = strip[s.planes[c].values + at(s.planes[c], px, py)];
      if (n == 1) {
        const float luma = 0.299f * l[0] + 0.587f * l[1] + 0.114f * l[2];
        next[0] = Clamp255(now[0]) * (1 - a) + luma * a;
      } else {
        float r, g, b;
        if (src.jpeg_color_space == JCS_YCbCr) {
          r = now[0] + 1.402f * (now[2] - 128);
          g = now[0] - 0.344136f * (now[1] - 128) - 0.714136f * (now[2] - 128);
          b = now[0] + 1.772f * (now[1] - 128);
        } else {
          r = now[0], g = now[1], b = now[2];
        }
        r = Clamp255(r) * (1 - a) + l[0] * a;
        g = Clamp255(g) * (1 - a) + l[1] * a;
        b = Clamp255(b) * (1 - a) + l[2] * a;
        if (src.jpeg_color_space == JCS_YCbCr) {
          next[0] = 0.299f * r + 0.587f * g + 0.114f * b;
          next[1] = -0.168736f * r - 0.331264f * g + 0.5f * b + 128;
          next[2] = 0.5f * r - 0.418688f * g - 0.081312f * b + 128;
        } else {
          next[0] = r, next[1] = g, next[2] = b;
        }
      }
      // A sample shared by several pixels moves by the mean of their
      // changes, so pixels outside the logo weigh as unchanged.
      for (int c = 0; c < n; ++c) {
        const StripPlane& p = s.planes[c];
        strip[p.changes + at(p, px, py)] += (next[c] - now[c]) / static_cast<float>(p.sx * p.sy);
        flags[block(p, px, py)] = 1;
      }
    }
  }
  for (int c = 0; c < n; ++c) {
    const StripPlane& p = s.planes[c];
    const size_t stride = static_cast<size_t>(p.bw) * 8;
    JBLOCKARRAY blocks = (*src.mem->access_virt_barray)(j, coefficients[c], static_cast<JDIMENSION>(row * p.v),
                                                         static_cast<JDIMENSION>(p.v), TRUE);
    for (int by = 0; by < p.v; ++by)
      for (int bx = 0; bx < p.bw; ++bx) {
        if (!flags[p.flags + static_cast<size_t>(by) * p.bw + bx]) continue;
        float* values = &strip[p.values + static_cast<size_t>(by) * 8 * stride + static_cast<size_t>(bx) * 8];
        const float* changes = &strip[p.changes + static_cast<size_t>(by) * 8 * stride + static_cast<size_t>(bx) * 8];
        for (int yy = 0; yy < 8; ++yy)
          for (int xx = 0; xx < 8; ++xx) values[yy * stride + xx] += changes[yy * stride + xx];
        ForwardBlock(values, static_cast<int>(stride), p.q, blocks[by][p.bx0 + bx]);
      }
  }
}

bool JpegPicture::Impl::WriteBlocks(const Raster& logo, const StripLayout& s, int x, int y, int opacity,
                                    std::FILE* out) {
  if (setjmp(err.jump)) return false;
  if (s.x0 < s.x1 && s.y0 < s.y1)
    for (int row = s.y0 / s.mcu_rows; row <= (s.y1 - 1) / s.mcu_rows; ++row) StampStrip(logo, s, row, x, y, opacity);
  dst.err = &err.pub;
  dst_created = true;
  jpeg_create_compress(&dst);
  LimitLibjpeg(reinterpret_cast<j_common_ptr>(&dst), memory_limit);
  jpeg_stdio_dest(&dst, out);
  jpeg_copy_critical_parameters(&src, &dst);
  dst.write_JFIF_header = FALSE;
  dst.write_Adobe_marker = FALSE;
  dst.restart_interval = src.restart_interval;
  dst.arith_code = src.arith_code;
  if (src.progressive_mode) jpeg_simple_progression(&dst);
  jpeg_write_coefficients(&dst, coefficients);
  // Every saved APPn and COM marker, in order and unchanged (JFIF, EXIF with
  // its orientation, ICC profile, Adobe); the encoder writes none of its own.
  for (jpeg_saved_marker_ptr marker = src.marker_list; marker; marker = marker->next)
    jpeg_write_marker(&dst, marker->marker, marker->data, marker->data_length);
  jpeg_finish_compress(&dst);
  return true;
}

void JpegPicture::Impl::BlendPixels(const Raster& logo, int x, int y, int opacity) {
  const int W = width, H = height;
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + logo.width, W), y1 = std::min(y + logo.height, H);
  // Adobe's CMYK pictures store inverted inks, as most readers assume.
  const bool inverted = inverted_inks;
  for (int py = y0; py < y1; ++py) {
    for (int px = x0; px < x1; ++px) {
      const std::uint8_t* l = logo.Pixel(px - x, py - y);
      const float a = static_cast<float>(StampAlpha(l[3], opacity)) / 65025.0f;
      if (a <= 0) continue;
      JSAMPLE* p = &pixels[(static_cast<size_t>(py) * W + px) * channels];
      if (channels == 1) {
        const float luma = 0.299f * l[0] + 0.587f * l[1] + 0.114f * l[2];
        p[0] = static_cast<JSAMPLE>(std::lround(p[0] * (1 - a) + luma * a));
      } else if (channels == 3) {
        for (int c = 0; c < 3; ++c) p[c] = static_cast<JSAMPLE>(std::lround(p[c] * (1 - a) + l[c] * a));
      } else {
        float v[4];
        for (int c = 0; c < 4; ++c) v[c] = inverted ? p[c] : 255.0f - p[c];  // 255 = no ink
        float rgb[3];
        for (int c = 0; c < 3; ++c) rgb[c] = v[c] * v[3] / 255.0f * (1 - a) + l[c] * a;
        const float k = std::max({rgb[0], rgb[1], rgb[2]});
        for (int c = 0; c < 3; ++c) v[c] = k > 0 ? rgb[c] * 255.0f / k : 255.0f;
        v[3] = k;
        for (int c = 0; c < 4; ++c) p[c] = static_cast<JSAMPLE>(std::lround(inverted ? v[c] : 255.0f - v[c]));
      }
    }
  }
}

bool JpegPicture::Impl::WritePixels(std::FILE* out) {
  if (setjmp(err.jump)) return false;
  jpeg_stdio_dest(&dst, out);
  jpeg_start_compress(&dst, TRUE);
  for (size_t i = 0; i < markers.size(); ++i)
    jpeg_write_marker(&dst, markers[i].code, reinterpret_cast<const JOCTET*>(markers[i].bytes.data()),
                      static_cast<unsigned>(markers[i].bytes.size()));
  const size_t row = static_cast<size_t>(width) * static_cast<size_t>(channels);
  while (dst.next_scanline < dst.image_height) {
    JSAMPROW rows[1] = {&pixels[row * dst.next_scanline]};
    if (jpeg_write_scanlines(&dst, rows, 1) != 1) return false;
  }
  jpeg_finish_compress(&dst);
  return true;
}

bool JpegPicture::Stamp(const Raster& logo, int x, int y, int opacity, std::FILE* out, std::string* error) {
  Impl& m = *impl_;
  m.err.message[0] = '\0';
  bool ok = false;
  if (m.blocks) {
    const StripLayout layout = m.LayOutStrip(logo, x, y);
    ok = m.WriteBlocks(logo, layout, x, y, opacity, out);
  } else {
    m.BlendPixels(logo, x, y, opacity);
    ok = m.WritePixels(out);
  }
  return ok ? true : Fail(error, m.err.message[0] ? m.err.message : "cannot write the picture");
}

// ---------------------------------------------------------------- pixels

namespace {

// Arms the jump.
bool ReadJpegHeader(ErrorManager* err, jpeg_decompress_struct* cinfo, const std::string& data, bool* multiple_scans) {
  if (setjmp(err->jump)) return false;
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(cinfo, TRUE);
  *multiple_scans = jpeg_has_multiple_scans(cinfo);
  return true;
}

// Arms the jump. Rows go straight into the raster as RGBA.
bool ReadJpegRows(ErrorManager* err, jpeg_decompress_struct* cinfo, Raster* out) {
  if (setjmp(err->jump)) return false;
  cinfo->out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(cinfo);
  if (cinfo->output_components != 4 || static_cast<int>(cinfo->output_width) != out->width ||
      static_cast<int>(cinfo->output_height) != out->height)
    return false;
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW rows[1] = {out->Pixel(0, static_cast<int>(cinfo->output_scanline))};
    if (jpeg_read_scanlines(cinfo, rows, 1) != 1) break;
  }
  return true;
}

// Arms the jump. Rows are read straight from the raster (its alpha ignored).
bool WriteJpegRows(ErrorManager* err, jpeg_compress_struct* cinfo, const Raster& image, int quality, std::FILE* out) {
  if (setjmp(err->jump)) return false;
  jpeg_create_compress(cinfo);
  jpeg_stdio_dest(cinfo, out);
  cinfo->image_width = static_cast<JDIMENSION>(image.width);
  cinfo->image_height = static_cast<JDIMENSION>(image.height);
  cinfo->input_components = 4;
  cinfo->in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW rows[1] = {const_cast<JSAMPLE*>(image.Pixel(0, static_cast<int>(cinfo->next_scanline)))};
    if (jpeg_write_scanlines(cinfo, rows, 1) != 1) return false;
  }
  jpeg_finish_compress(cinfo);
  return true;
}

}  // namespace

bool DecodeJpegPixels(const std::string& data, Raster* out, std::string* error, std::uint64_t memory_limit) {
  ErrorManager err;
  jpeg_decompress_struct cinfo{};
  InitErrors(&err);
  cinfo.err = &err.pub;
  bool multiple_scans = false;
  std::string why;
  if (!ReadJpegHeader(&err, &cinfo, data, &multiple_scans)) {
    why = err.message;
  } else if (!DimensionsAllowed(cinfo.image_width, cinfo.image_height)) {
    why = "picture too large";
  } else {
    const std::uint64_t need = RasterDecodeBytes(cinfo.image_width, cinfo.image_height) +
                               (multiple_scans ? CoefficientBytes(cinfo) : 0) + JpegRowBytes(cinfo);
    if (need > memory_limit) {
      why = MemoryRefusal(need, memory_limit);
    } else {
      out->width = static_cast<int>(cinfo.image_width);
      out->height = static_cast<int>(cinfo.image_height);
      out->has_alpha = false;
      out->palette.clear();
      out->rgba.assign(static_cast<size_t>(out->width) * static_cast<size_t>(out->height) * 4, 255);
      LimitLibjpeg(reinterpret_cast<j_common_ptr>(&cinfo), memory_limit - out->rgba.size());
      if (!ReadJpegRows(&err, &cinfo, out))
        why = err.message[0] ? err.message : "cannot read the picture";
      else if (err.truncated)
        why = "truncated JPEG";
      else if (const int missing = ComponentWithoutScan(cinfo); missing >= 0)
        why = NoScanError(missing);
    }
  }
  jpeg_destroy_decompress(&cinfo);
  if (why.empty()) return true;
  out->rgba.clear();
  return Fail(error, why);
}

bool EncodeJpegPixels(const Raster& image, int quality, std::FILE* out, std::string* error) {
  if (image.width <= 0 || image.height <= 0) return Fail(error, "empty picture");
  ErrorManager err;
  jpeg_compress_struct cinfo{};
  InitErrors(&err);
  cinfo.err = &err.pub;
  const bool ok = WriteJpegRows(&err, &cinfo, image, quality, out);
  jpeg_destroy_compress(&cinfo);
  return ok ? true : Fail(error, err.message[0] ? err.message : "cannot write the picture");
}

}  // namespace kestrin::publish
