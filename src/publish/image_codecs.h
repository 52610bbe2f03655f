// Picture decoding and encoding for the watermark: PNG (libpng), GIF
// (giflib), BMP (our own reader and writer) and JPEG pixels (libjpeg-turbo).
// Every decoder checks the dimensions in the header against a pixel cap
// before it allocates anything, so a decompression bomb costs no memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kestrin::publish {

// Largest picture (width × height) decoded; 50 megapixels is above every
// camera picture a site serves and keeps the worst case near 200 MB.
inline constexpr std::uint64_t kMaxPicturePixels = 50'000'000;
// Largest picture file read into memory.
inline constexpr std::uint64_t kMaxPictureFileBytes = 256ull << 20;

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
bool DecodePng(const std::string& data, Raster* out, std::string* error);
bool DecodeGif(const std::string& data, Raster* out, std::string* error);
bool DecodeBmp(const std::string& data, Raster* out, std::string* error);
bool DecodeJpegPixels(const std::string& data, Raster* out, std::string* error);
// Any of the four, by content.
bool DecodeImage(const std::string& data, Raster* out, std::string* error);

// Encoders write the whole file to an open stream.
bool EncodePng(const Raster& image, std::FILE* out, std::string* error);
// Colours are reduced to one palette of at most 256 entries; a pixel whose
// alpha is below 128 becomes the transparent entry when has_alpha is set.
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
