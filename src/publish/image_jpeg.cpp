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
#include <cmath>
#include <cstring>
#include <vector>

namespace kestrin::publish {

namespace {

// Errors jump back to the frame that armed `jump`; warnings are counted and a
// premature end of the data is remembered, since libjpeg itself only warns
// about a truncated file and fills the rest with grey.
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

constexpr long kMaxJpegMemory = 768L << 20;

bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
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

}  // namespace

struct JpegPicture::Impl {
  std::string data;
  ErrorManager err{};
  jpeg_decompress_struct src{};
  jpeg_compress_struct dst{};
  bool src_created = false, dst_created = false;
  jvirt_barray_ptr* coefficients = nullptr;
  bool blocks = false;
  std::string reason;
  // The fallback's pixels.
  std::vector<JSAMPLE> pixels;
  int channels = 0;
  J_COLOR_SPACE pixel_space = JCS_RGB;

  ~Impl() {
    if (dst_created) jpeg_destroy_compress(&dst);
    if (src_created) jpeg_destroy_decompress(&src);
  }

  void ModifyBlocks(const Raster& logo, int x, int y, int opacity);
  void BlendPixels(const Raster& logo, int x, int y, int opacity);
  void CopyMarkers();
};

JpegPicture::JpegPicture() : impl_(std::make_unique<Impl>()) {}
JpegPicture::~JpegPicture() = default;
int JpegPicture::width() const { return static_cast<int>(impl_->src.image_width); }
int JpegPicture::height() const { return static_cast<int>(impl_->src.image_height); }
bool JpegPicture::block_path() const { return impl_->blocks; }
const std::string& JpegPicture::fallback_reason() const { return impl_->reason; }

bool JpegPicture::Load(std::string data, std::string* error) {
  Impl& m = *impl_;
  m.data = std::move(data);
  InitErrors(&m.err);
  m.src.err = &m.err.pub;
  if (setjmp(m.err.jump)) return Fail(error, m.err.message);
  jpeg_create_decompress(&m.src);
  m.src_created = true;
  m.src.mem->max_memory_to_use = kMaxJpegMemory;
  jpeg_mem_src(&m.src, reinterpret_cast<const unsigned char*>(m.data.data()), static_cast<unsigned long>(m.data.size()));
  jpeg_save_markers(&m.src, JPEG_COM, 0xFFFF);
  for (int i = 0; i < 16; ++i) jpeg_save_markers(&m.src, JPEG_APP0 + i, 0xFFFF);
  jpeg_read_header(&m.src, TRUE);
  if (!DimensionsAllowed(m.src.image_width, m.src.image_height)) return Fail(error, "picture too large");

  // The block path handles grey, YCbCr and RGB pictures whose components are
  // sampled at whole fractions of the largest factor.
  int maxh = 1, maxv = 1;
  for (int c = 0; c < m.src.num_components; ++c) {
    maxh = std::max(maxh, m.src.comp_info[c].h_samp_factor);
    maxv = std::max(maxv, m.src.comp_info[c].v_samp_factor);
  }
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

  if (m.blocks) {
    m.coefficients = jpeg_read_coefficients(&m.src);
    if (!m.coefficients) return Fail(error, "cannot read the picture's blocks");
  } else {
    if (m.src.jpeg_color_space == JCS_CMYK || m.src.jpeg_color_space == JCS_YCCK)
      m.pixel_space = JCS_CMYK;
    else if (m.src.num_components == 1)
      m.pixel_space = JCS_GRAYSCALE;
    else
      m.pixel_space = JCS_RGB;
    m.src.out_color_space = m.pixel_space;
    jpeg_start_decompress(&m.src);
    m.channels = m.src.output_components;
    const size_t row = static_cast<size_t>(m.src.output_width) * m.channels;
    m.pixels.assign(row * m.src.output_height, 0);
    while (m.src.output_scanline < m.src.output_height) {
      JSAMPROW rows[1] = {&m.pixels[row * m.src.output_scanline]};
      if (jpeg_read_scanlines(&m.src, rows, 1) != 1) break;
    }
  }
  if (m.err.truncated) return Fail(error, "truncated JPEG");
  return true;
}

void JpegPicture::Impl::ModifyBlocks(const Raster& logo, int x, int y, int opacity) {
  const int W = static_cast<int>(src.image_width), H = static_cast<int>(src.image_height);
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + logo.width, W), y1 = std::min(y + logo.height, H);
  if (x0 >= x1 || y0 >= y1) return;
  const int n = src.num_components;
  int maxh = 1, maxv = 1;
  for (int c = 0; c < n; ++c) {
    maxh = std::max(maxh, src.comp_info[c].h_samp_factor);
    maxv = std::max(maxv, src.comp_info[c].v_samp_factor);
  }
  // Per component: the blocks covering the logo, decoded into a float plane.
  struct Plane {
    int sx, sy;        // pixels per sample
    int bx0, by0;      // first block
    int bw, bh;        // blocks across and down
    std::vector<float> v, delta;
    std::vector<std::uint8_t> dirty;
    const UINT16* q;
  } planes[3];
  for (int c = 0; c < n; ++c) {
    jpeg_component_info& ci = src.comp_info[c];
    Plane& p = planes[c];
    p.sx = maxh / ci.h_samp_factor;
    p.sy = maxv / ci.v_samp_factor;
    p.bx0 = x0 / p.sx / 8;
    p.by0 = y0 / p.sy / 8;
    const int bx1 = std::min((x1 - 1) / p.sx / 8, static_cast<int>(ci.width_in_blocks) - 1);
    const int by1 = std::min((y1 - 1) / p.sy / 8, static_cast<int>(ci.height_in_blocks) - 1);
    p.bw = bx1 - p.bx0 + 1;
    p.bh = by1 - p.by0 + 1;
    const JQUANT_TBL* table = ci.quant_table ? ci.quant_table : src.quant_tbl_ptrs[ci.quant_tbl_no];
    p.q = table->quantval;
    const int stride = p.bw * 8;
    p.v.assign(static_cast<size_t>(stride) * p.bh * 8, 0);
    p.delta.assign(p.v.size(), 0);
    p.dirty.assign(static_cast<size_t>(p.bw) * p.bh, 0);
    for (int by = 0; by < p.bh; ++by) {
      JBLOCKARRAY rows = (*src.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&src), coefficients[c],
                                                          static_cast<JDIMENSION>(p.by0 + by), 1, FALSE);
      for (int bx = 0; bx < p.bw; ++bx)
        InverseBlock(rows[0][p.bx0 + bx], p.q, &p.v[static_cast<size_t>(by) * 8 * stride + bx * 8], stride);
    }
  }
  auto at = [&](Plane& p, int px, int py) -> size_t {
    return static_cast<size_t>(py / p.sy - p.by0 * 8) * (p.bw * 8) + static_cast<size_t>(px / p.sx - p.bx0 * 8);
  };
  auto mark = [&](Plane& p, int px, int py) {
    p.dirty[static_cast<size_t>((py / p.sy) / 8 - p.by0) * p.bw + static_cast<size_t>((px / p.sx) / 8 - p.bx0)] = 1;
  };
  for (int py = y0; py < y1; ++py) {
    for (int px = x0; px < x1; ++px) {
      const std::uint8_t* l = logo.Pixel(px - x, py - y);
      const float a = static_cast<float>(StampAlpha(l[3], opacity)) / 65025.0f;
      if (a <= 0) continue;
      float now[3], next[3];
      for (int c = 0; c < n; ++c) now[c] = planes[c].v[at(planes[c], px, py)];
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
        Plane& p = planes[c];
        p.delta[at(p, px, py)] += (next[c] - now[c]) / static_cast<float>(p.sx * p.sy);
        mark(p, px, py);
      }
    }
  }
  for (int c = 0; c < n; ++c) {
    Plane& p = planes[c];
    const int stride = p.bw * 8;
    for (size_t i = 0; i < p.v.size(); ++i) p.v[i] += p.delta[i];
    for (int by = 0; by < p.bh; ++by) {
      JBLOCKARRAY rows = (*src.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&src), coefficients[c],
                                                          static_cast<JDIMENSION>(p.by0 + by), 1, TRUE);
      for (int bx = 0; bx < p.bw; ++bx)
        if (p.dirty[static_cast<size_t>(by) * p.bw + bx])
          ForwardBlock(&p.v[static_cast<size_t>(by) * 8 * stride + bx * 8], stride, p.q, rows[0][p.bx0 + bx]);
    }
  }
}

void JpegPicture::Impl::BlendPixels(const Raster& logo, int x, int y, int opacity) {
  const int W = static_cast<int>(src.output_width), H = static_cast<int>(src.output_height);
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + logo.width, W), y1 = std::min(y + logo.height, H);
  // Adobe's CMYK pictures store inverted inks, as most readers assume.
  const bool inverted = src.saw_Adobe_marker;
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

// Every saved APPn and COM marker, in order and unchanged (JFIF, EXIF with
// its orientation, ICC profile, Adobe); the encoder writes none of its own.
void JpegPicture::Impl::CopyMarkers() {
  for (jpeg_saved_marker_ptr marker = src.marker_list; marker; marker = marker->next)
    jpeg_write_marker(&dst, marker->marker, marker->data, marker->data_length);
}

bool JpegPicture::Stamp(const Raster& logo, int x, int y, int opacity, std::FILE* out, std::string* error) {
  Impl& m = *impl_;
  m.dst.err = &m.err.pub;
  if (setjmp(m.err.jump)) return Fail(error, m.err.message);
  jpeg_create_compress(&m.dst);
  m.dst_created = true;
  jpeg_stdio_dest(&m.dst, out);
  if (m.blocks) {
    m.ModifyBlocks(logo, x, y, opacity);
    jpeg_copy_critical_parameters(&m.src, &m.dst);
    m.dst.write_JFIF_header = FALSE;
    m.dst.write_Adobe_marker = FALSE;
    m.dst.restart_interval = m.src.restart_interval;
    m.dst.arith_code = m.src.arith_code;
    if (m.src.progressive_mode) jpeg_simple_progression(&m.dst);
    jpeg_write_coefficients(&m.dst, m.coefficients);
    m.CopyMarkers();
  } else {
    m.BlendPixels(logo, x, y, opacity);
    m.dst.image_width = m.src.output_width;
    m.dst.image_height = m.src.output_height;
    m.dst.input_components = m.channels;
    m.dst.in_color_space = m.pixel_space;
    jpeg_set_defaults(&m.dst);
    jpeg_set_colorspace(&m.dst, m.src.jpeg_color_space);
    // The picture's own quantisation tables and sampling.
    for (int i = 0; i < NUM_QUANT_TBLS; ++i) {
      if (!m.src.quant_tbl_ptrs[i]) continue;
      unsigned int table[DCTSIZE2];
      for (int k = 0; k < DCTSIZE2; ++k) table[k] = m.src.quant_tbl_ptrs[i]->quantval[k];
      jpeg_add_quant_table(&m.dst, i, table, 100, FALSE);
    }
    for (int c = 0; c < m.dst.num_components && c < m.src.num_components; ++c) {
      m.dst.comp_info[c].h_samp_factor = m.src.comp_info[c].h_samp_factor;
      m.dst.comp_info[c].v_samp_factor = m.src.comp_info[c].v_samp_factor;
      m.dst.comp_info[c].quant_tbl_no = m.src.comp_info[c].quant_tbl_no;
    }
    m.dst.write_JFIF_header = FALSE;
    m.dst.write_Adobe_marker = FALSE;
    m.dst.restart_interval = m.src.restart_interval;
    m.dst.arith_code = m.src.arith_code;
    if (m.src.progressive_mode) jpeg_simple_progression(&m.dst);
    jpeg_start_compress(&m.dst, TRUE);
    m.CopyMarkers();
    const size_t row = static_cast<size_t>(m.dst.image_width) * m.channels;
    while (m.dst.next_scanline < m.dst.image_height) {
      JSAMPROW rows[1] = {&m.pixels[row * m.dst.next_scanline]};
      jpeg_write_scanlines(&m.dst, rows, 1);
    }
  }
  jpeg_finish_compress(&m.dst);
  return true;
}

// ---------------------------------------------------------------- pixels

bool DecodeJpegPixels(const std::string& data, Raster* out, std::string* error) {
  ErrorManager err;
  jpeg_decompress_struct cinfo{};
  std::vector<JSAMPLE> row;
  InitErrors(&err);
  cinfo.err = &err.pub;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return Fail(error, err.message);
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kMaxJpegMemory;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (!DimensionsAllowed(cinfo.image_width, cinfo.image_height)) {
    jpeg_destroy_decompress(&cinfo);
    return Fail(error, "picture too large");
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out->width = static_cast<int>(cinfo.output_width);
  out->height = static_cast<int>(cinfo.output_height);
  out->has_alpha = false;
  out->palette.clear();
  out->rgba.assign(static_cast<size_t>(out->width) * out->height * 4, 255);
  row.resize(static_cast<size_t>(out->width) * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    const int y = static_cast<int>(cinfo.output_scanline);
    JSAMPROW rows[1] = {row.data()};
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
    for (int x = 0; x < out->width; ++x) std::memcpy(out->Pixel(x, y), &row[static_cast<size_t>(x) * 3], 3);
  }
  const bool truncated = err.truncated;
  jpeg_destroy_decompress(&cinfo);
  if (truncated) return Fail(error, "truncated JPEG");
  return true;
}

bool EncodeJpegPixels(const Raster& image, int quality, std::FILE* out, std::string* error) {
  ErrorManager err;
  jpeg_compress_struct cinfo{};
  std::vector<JSAMPLE> row(static_cast<size_t>(image.width) * 3);
  InitErrors(&err);
  cinfo.err = &err.pub;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return Fail(error, err.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, out);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < image.width; ++x) std::memcpy(&row[static_cast<size_t>(x) * 3], image.Pixel(x, y), 3);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace kestrin::publish
