#include "publish/png_whole.h"

#include <libdeflate.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace kestrin::publish {

namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// libdeflate's level 7: files within a per cent or two of zlib's default
// level (smaller on most photographs) in a third to a half of its time;
// level 6 doubles the size of the smoothest pictures.
constexpr int kLevel = 7;
// The image data is written in chunks of this size (any size is valid; small
// ones suit streaming readers).
constexpr std::size_t kIdatChunk = 256 * 1024;
// libdeflate's compressor at level 6 and its decompressor, with room.
constexpr std::uint64_t kDeflateStateBytes = 1u << 20;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

std::uint32_t BigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void PutBigEndian32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

bool WriteChunk(std::FILE* out, const char type[4], const unsigned char* data, std::size_t size) {
  unsigned char head[8], tail[4];
  PutBigEndian32(head, static_cast<std::uint32_t>(size));
  std::memcpy(head + 4, type, 4);
  std::uint32_t crc = libdeflate_crc32(0, head + 4, 4);
  if (size > 0) crc = libdeflate_crc32(crc, data, size);
  PutBigEndian32(tail, crc);
  return std::fwrite(head, 1, 8, out) == 8 && (size == 0 || std::fwrite(data, 1, size, out) == size) &&
         std::fwrite(tail, 1, 4, out) == 4;
}

// The Paeth predictor of a byte from its left (a), upper (b) and upper-left
// (c) neighbours, without branches: on photographs the branches' guesses
// fail about half the time.
inline int Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  const int ab = pb < pa ? b : a;
  return pc < std::min(pa, pb) ? c : ab;
}

// dst[i] = x[i] - Paeth(a[i], b[i], c[i]) over n bytes, written without
// branches so that the compiler does many bytes at once (the predictor is
// most of the encoder's time on smooth pictures).
void PaethRow(const unsigned char* __restrict x, const unsigned char* __restrict a, const unsigned char* __restrict b,
              const unsigned char* __restrict c, unsigned char* __restrict dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<unsigned char>(x[i] - Paeth(a[i], b[i], c[i]));
}

// Undoes one row's filter in place; `prior` is the row above, unfiltered
// (zeros for the first). False for a filter type PNG does not have.
bool Unfilter(int type, unsigned char* row, const unsigned char* prior, std::size_t bytes, std::size_t bpp) {
  switch (type) {
    case 0: return true;
    case 1:
      for (std::size_t i = bpp; i < bytes; ++i) row[i] = static_cast<unsigned char>(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (std::size_t i = 0; i < bytes; ++i) row[i] = static_cast<unsigned char>(row[i] + prior[i]);
      return true;
    case 3:
      for (std::size_t i = 0; i < bpp; ++i) row[i] = static_cast<unsigned char>(row[i] + (prior[i] >> 1));
      for (std::size_t i = bpp; i < bytes; ++i)
        row[i] = static_cast<unsigned char>(row[i] + ((row[i - bpp] + prior[i]) >> 1));
      return true;
    case 4:
      for (std::size_t i = 0; i < bpp; ++i) row[i] = static_cast<unsigned char>(row[i] + prior[i]);
      for (std::size_t i = bpp; i < bytes; ++i)
        row[i] = static_cast<unsigned char>(row[i] + Paeth(row[i - bpp], prior[i], prior[i - bpp]));
      return true;
    default: return false;
  }
}

}  // namespace

std::uint64_t WholePngEncodeBytes(std::uint64_t width, std::uint64_t height, bool alpha) {
  const std::uint64_t filtered = height * (1 + width * (alpha ? 4 : 3));
  // The compressed stream's bound: the data stored, plus a few bytes a block.
  return filtered + (filtered + filtered / 16 + 1024) + 2 * (width * 4 + 1) + kDeflateStateBytes;
}

bool EncodePngWhole(const Raster& src, std::FILE* out, std::string* error) {
  const std::size_t channels = src.has_alpha ? 4 : 3;
  const std::size_t width = static_cast<std::size_t>(src.width), height = static_cast<std::size_t>(src.height);
  const std::size_t row_bytes = width * channels;
  std::vector<unsigned char> filtered(height * (1 + row_bytes));
  // Each row as PNG stores it (RGBA's fourth byte left out without alpha),
  // then its Paeth difference from the row above.
  std::vector<unsigned char> rows(2 * row_bytes, 0);
  unsigned char* current = rows.data();
  unsigned char* above = rows.data() + row_bytes;
  for (std::size_t y = 0; y < height; ++y) {
    const unsigned char* pixels = src.rgba.data() + y * width * 4;
    if (channels == 4) {
      std::memcpy(current, pixels, row_bytes);
    } else {
      for (std::size_t x = 0; x < width; ++x) std::memcpy(current + x * 3, pixels + x * 4, 3);
    }
    unsigned char* dst = filtered.data() + y * (1 + row_bytes);
    dst[0] = 4;
    ++dst;
    for (std::size_t i = 0; i < channels; ++i) dst[i] = static_cast<unsigned char>(current[i] - above[i]);
    PaethRow(current + channels, current, above + channels, above, dst + channels, row_bytes - channels);
    std::swap(current, above);
  }
  std::vector<unsigned char>().swap(rows);

  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(kLevel));
  if (!compressor) {
    if (error) *error = "out of memory";
    return false;
  }
  std::vector<unsigned char> stream(libdeflate_zlib_compress_bound(compressor.get(), filtered.size()));
  const std::size_t stream_size =
      libdeflate_zlib_compress(compressor.get(), filtered.data(), filtered.size(), stream.data(), stream.size());
  compressor.reset();
  std::vector<unsigned char>().swap(filtered);
  if (stream_size == 0) {
    if (error) *error = "png compression failed";
    return false;
  }

  unsigned char header[13];
  PutBigEndian32(header, static_cast<std::uint32_t>(src.width));
  PutBigEndian32(header + 4, static_cast<std::uint32_t>(src.height));
  header[8] = 8;                          // bits a sample
  header[9] = src.has_alpha ? 6 : 2;      // RGBA or RGB
  header[10] = header[11] = header[12] = 0;  // deflate, adaptive filters, not interlaced
  bool ok = std::fwrite(kSignature, 1, sizeof kSignature, out) == sizeof kSignature &&
            WriteChunk(out, "IHDR", header, sizeof header);
  for (std::size_t at = 0; ok && at < stream_size; at += kIdatChunk)
    ok = WriteChunk(out, "IDAT", stream.data() + at, std::min(kIdatChunk, stream_size - at));
  ok = ok && WriteChunk(out, "IEND", nullptr, 0);
  if (!ok && error) *error = "png write failed";
  return ok;
}

bool DecodePngWhole(const std::string& file, Raster* out, std::uint64_t memory_limit) {
  const auto* data = reinterpret_cast<const unsigned char*>(file.data());
  const std::size_t size = file.size();
  if (size < 8 + 25 || std::memcmp(data, kSignature, 8) != 0) return false;

  std::uint32_t width = 0, height = 0;
  int colour_type = -1;
  // The image data: its chunks must follow one another.
  std::vector<std::pair<std::size_t, std::size_t>> idat;
  bool idat_ended = false, ended = false;
  std::size_t at = 8;
  while (at + 12 <= size) {
    const std::uint32_t length = BigEndian32(data + at);
    if (length > 0x7FFFFFFFu || length > size - at - 12) return false;
    const unsigned char* type = data + at + 4;
    const unsigned char* body = type + 4;
    const bool first = at == 8;
    const bool critical = (type[0] & 0x20) == 0;
    auto is = [type](const char* name) { return std::memcmp(type, name, 4) == 0; };
    if (first != is("IHDR")) return false;
    // Critical chunks are checked; libpng reads the rest as it likes, and
    // those that change the colours send the picture to it.
    if (critical && libdeflate_crc32(0, type, 4 + length) != BigEndian32(body + length)) return false;
    if (is("IHDR")) {
      if (length != 13) return false;
      width = BigEndian32(body);
      height = BigEndian32(body + 4);
      colour_type = body[9];
      if (body[8] != 8 || (colour_type != 2 && colour_type != 6) || body[10] != 0 || body[11] != 0 || body[12] != 0)
        return false;
    } else if (is("IDAT")) {
      if (idat_ended) return false;
      if (length > 0) idat.emplace_back(static_cast<std::size_t>(body - data), length);
    } else if (is("IEND")) {
      ended = true;
      break;
    } else if (is("gAMA") || is("cHRM") || is("iCCP") || is("sBIT") || is("tRNS") || (critical && !is("PLTE"))) {
      return false;
    }
    if (!idat.empty() && !is("IDAT")) idat_ended = true;
    at += 12 + length;
  }
  if (!ended || idat.empty() || !DimensionsAllowed(width, height)) return false;

  const std::size_t channels = colour_type == 6 ? 4 : 3;
  const std::uint64_t row_bytes = std::uint64_t{width} * channels;
  const std::uint64_t inflated_size = std::uint64_t{height} * (1 + row_bytes);
  std::uint64_t joined = 0;
  if (idat.size() > 1)
    for (const auto& [offset, length] : idat) joined += length;
  if (RasterDecodeBytes(width, height) + inflated_size + joined + kDeflateStateBytes > memory_limit) return false;

  std::string joined_stream;
  const unsigned char* stream = data + idat[0].first;
  std::size_t stream_size = idat[0].second;
  if (idat.size() > 1) {
    joined_stream.reserve(joined);
    for (const auto& [offset, length] : idat) joined_stream.append(file, offset, length);
    stream = reinterpret_cast<const unsigned char*>(joined_stream.data());
    stream_size = joined_stream.size();
  }
  std::vector<unsigned char> rows(inflated_size);
  {
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(libdeflate_alloc_decompressor());
    if (!inflater) return false;
    std::size_t got = 0;
    if (libdeflate_zlib_decompress(inflater.get(), stream, stream_size, rows.data(), rows.size(), &got) !=
            LIBDEFLATE_SUCCESS ||
        got != rows.size())
      return false;
  }
  std::string().swap(joined_stream);

  const std::vector<unsigned char> zeros(row_bytes, 0);
  const unsigned char* prior = zeros.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    unsigned char* row = rows.data() + y * (1 + row_bytes);
    if (!Unfilter(row[0], row + 1, prior, row_bytes, channels)) return false;
    prior = row + 1;
  }

  out->width = static_cast<int>(width);
  out->height = static_cast<int>(height);
  out->has_alpha = channels == 4;
  out->palette.clear();
  out->rgba.resize(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const unsigned char* row = rows.data() + y * (1 + row_bytes) + 1;
    unsigned char* dst = out->rgba.data() + static_cast<std::size_t>(y) * width * 4;
    if (channels == 4) {
      std::memcpy(dst, row, row_bytes);
    } else {
      for (std::uint32_t x = 0; x < width; ++x, row += 3, dst += 4) {
        dst[0] = row[0];
        dst[1] = row[1];
        dst[2] = row[2];
        dst[3] = 255;
      }
    }
  }
  return true;
}

}  // namespace kestrin::publish
