// Picture decoding and encoding for the watermark: PNG (libpng, and
// libdeflate in one piece for the common case: png_whole.h), GIF
// (giflib), BMP (our own reader and writer) and JPEG pixels (libjpeg-turbo).
// Every decoder checks the dimensions in the header against a pixel cap and
// what it will need against a memory limit before it allocates anything, so
// a decompression bomb costs no memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kestrin::publish {

// Largest picture (width × height) decoded; 50 megapixels is above every
// camera picture a site serves.
inline constexpr std::uint64_t kMaxPicturePixels = 50'000'000;
// Largest picture file read into memory.
inline constexpr std::uint64_t kMaxPictureFileBytes = 256ull << 20;

// The memory one watermark may take: both files, every decoder's and
// encoder's working memory and all pixel buffers, for the picture and its
// logo together. What a picture needs is worked out from its header (W × H
// pixels, its components and their sampling) before anything is decoded, and
// a picture that needs more than is left is refused:
//   - PNG, GIF, BMP, and a JPEG read as pixels: the file, W×H×4 for the RGBA
//     pixels, 160 bytes per pixel of width for the decoder's and then the
//     encoder's rows (kRasterRowBytes), 1 MB of tables and stream state
//     (kCodecFixedBytes); a JPEG with several scans adds its coefficients.
//     A PNG is read or written in one piece (png_whole.h) only when what
//     that takes besides (its rows inflated, W×H×4+H at most, and for
//     writing as much again for the stream) is left, else row by row.
//   - A JPEG's coefficients: 128 bytes per 8×8 block of every component, its
//     sides rounded up to whole MCUs: W×H×2 per full-size component, so 6
//     bytes a pixel at 4:4:4, 3 at 4:2:0, 8 for CMYK. Its rows: 64 bytes per
//     pixel of width for every component and every block row of an MCU
//     (the decoder's rows, the blocks under the logo, the encoder's rows).
//   - A JPEG stamped block by block: the file, its coefficients, its rows.
//   - A JPEG decoded whole and encoded again (CMYK, unusual sampling): the
//     larger of its reading (file, coefficients when it has several scans,
//     W×H×components, rows) and its writing (W×H×components, coefficients
//     again when it is written progressive, rows); the decoder is gone
//     before the encoder starts.
//   - The logo: its file while it is decoded, then its W×H×4 pixels for the
//     whole stamp.
// With 256 MB a 50-megapixel PNG, GIF or 4:2:0 JPEG fits, a 4:4:4 JPEG up to
// about 40 megapixels, a progressive CMYK JPEG up to about 20 and a 24-bit
// BMP up to about 36. libjpeg's own max_memory_to_use is set to what is left
// for it, so a wrong estimate ends in a refusal, not in more memory.
inline constexpr std::uint64_t kWatermarkMemoryBudget = 256ull << 20;
inline constexpr std::uint64_t kCodecFixedBytes = 1ull << 20;
inline constexpr std::uint64_t kRasterRowBytes = 160;

// What a decoder of a W × H picture to RGBA needs, without the file.
std::uint64_t RasterDecodeBytes(std::uint64_t width, std::uint64_t height);
// "needs N MB, M MB left" for a refusal.
std::string MemoryRefusal(std::uint64_t needed, std::uint64_t limit);

enum class ImageFormat { kUnknown, kJpeg, kPng, kGif, kBmp };

// The format by the file's first bytes (not by its name).
ImageFormat SniffImageFormat(const std::string& data);
// The format a file name's extension asks for (case ignored).
ImageFormat FormatOfExtension(const std::string& path);

// An 8-bit RGBA picture, rows top to bottom.
struct Raster {
  int width = 0, height = 0;
  bool has_alpha = false;  // the source had transparency worth keeping
  std::vector<std::uint8_t> rgba;
  // The colours of a palette source (GIF), 0xRRGGBB; the GIF encoder keeps
  // them so untouched pixels keep their exact colour.
  std::vector<std::uint32_t> palette;
  std::uint8_t* Pixel(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
  const std::uint8_t* Pixel(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

// True when width × height is positive and within the cap.
bool DimensionsAllowed(std::uint64_t width, std::uint64_t height);

// Decoders: false with a short reason in *error (English, for notes).
// memory_limit: what the decoder may take besides the file it reads (see
// kWatermarkMemoryBudget); a picture that needs more is refused unread.
bool DecodePng(const std::string& data, Raster* out, std::string* error,
               std::uint64_t memory_limit = kWatermarkMemoryBudget);
bool DecodeGif(const std::string& data, Raster* out, std::string* error,
               std::uint64_t memory_limit = kWatermarkMemoryBudget);
bool DecodeBmp(const std::string& data, Raster* out, std::string* error,
               std::uint64_t memory_limit = kWatermarkMemoryBudget);
bool DecodeJpegPixels(const std::string& data, Raster* out, std::string* error,
                      std::uint64_t memory_limit = kWatermarkMemoryBudget);
// Any of the four, by content.
bool DecodeImage(const std::string& data, Raster* out, std::string* error,
                 std::uint64_t memory_limit = kWatermarkMemoryBudget);

// Encoders write the whole file to an open stream. memory_limit: what the
// PNG encoder may take besides the pixels; with less than an encoding in one
// piece needs, it writes row by row.
bool EncodePng(const Raster& image, std::FILE* out, std::string* error,
               std::uint64_t memory_limit = kWatermarkMemoryBudget);
// Colours are reduced to one palette of at most 256 entries; a pixel whose
// alpha is below 128 becomes the transparent entry when has_alpha is set.
// Sides above 65,535 (what a GIF can store) are refused.
bool EncodeGif(const Raster& image, std::FILE* out, std::string* error);
bool EncodeBmp(const Raster& image, std::FILE* out, std::string* error);
bool EncodeJpegPixels(const Raster& image, int quality, std::FILE* out, std::string* error);

// The logo's alpha scaled by the opacity (0..255, 255 opaque), in 1/65025.
inline int StampAlpha(int logo_alpha, int opacity) { return logo_alpha * opacity; }

// Composites logo at (x, y) of dst (parts outside dst are cut off) with its
// own alpha times opacity; a transparent dst pixel gains the logo's alpha.
void StampRaster(Raster* dst, const Raster& logo, int x, int y, int opacity);

// Reads a whole file of at most kMaxPictureFileBytes; false when missing,
// unreadable or larger.
bool ReadPictureFile(const std::string& path, std::string* data, std::string* error);

// Writes a file through a temporary file in the same folder that is renamed
// over the target only when write() succeeded and everything reached the
// disk; the target keeps its permissions. A failure leaves the target as it
// was and no temporary file behind.
bool ReplaceFileAtomically(const std::string& path, const std::function<bool(std::FILE*)>& write,
                           std::string* error);

}  // namespace kestrin::publish
