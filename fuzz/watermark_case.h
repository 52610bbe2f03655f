// One fuzz input run through the whole watermark: every picture decoder, the
// JPEG block path, the encoders and the file replacement. Shared by the fuzz
// target and the unit test that replays the inputs it once failed on.
//
// Input: byte 0 chooses the name's format (bits 0-1: jpg, png, gif, bmp), the
// position (bits 2-5), logo ratios of 2 instead of 1 (bit 6, so the logo may
// stick out and be cut) and whether the logo comes from the input (bit 7);
// byte 1 is the opacity. With bit 7, bytes 2-3 give the logo's length
// (little-endian) and the logo follows; the rest is the picture. Without it
// the logo is a small PNG with soft alpha made here.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "publish/image_codecs.h"
#include "publish/image_jpeg.h"
#include "publish/watermark.h"
#include "storage/records.h"

namespace kestrin::fuzz {

// Small, so a header announcing a large picture is refused quickly; every
// path still runs on pictures of a few hundred thousand pixels.
inline constexpr std::uint64_t kWatermarkFuzzBudget = 8ull << 20;

class WatermarkCase {
 public:
  // folder: an existing empty folder the case may write into.
  explicit WatermarkCase(std::string folder) : folder_(std::move(folder)) {
    publish::Raster logo;
    logo.width = 24;
    logo.height = 16;
    logo.has_alpha = true;
    logo.rgba.resize(24 * 16 * 4);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 24; ++x) {
        std::uint8_t* p = logo.Pixel(x, y);
        p[0] = 255, p[1] = static_cast<std::uint8_t>(x * 10), p[2] = static_cast<std::uint8_t>(y * 15);
        p[3] = static_cast<std::uint8_t>((x + y) * 6);
      }
    std::FILE* f = std::fopen(BuiltInLogo().c_str(), "wb");
    std::string error;
    if (f) {
      publish::EncodePng(logo, f, &error);
      std::fclose(f);
    }
  }

  // The watermark's code, and in *fault what broke a promise of the
  // watermark (empty when none): a stamped picture that cannot be read
  // back, a refused one that was changed anyway, a temporary file left.
  int Run(const std::uint8_t* data, size_t size, std::string* fault) {
    fault->clear();
    if (size < 2) return -1;
    static const char* const kExtensions[] = {"jpg", "png", "gif", "bmp"};
    storage::TRDataKey key;
    key.imgmark = true;
    key.imgwz = (data[0] >> 2) & 15;
    key.logow = key.logoh = (data[0] & 0x40) ? 2.0f : 1.0f;
    key.imgalpha = data[1];
    size_t at = 2;
    key.imgmarkfilename = BuiltInLogo();
    if (data[0] & 0x80) {
      if (size < 4) return -1;
      size_t length = static_cast<size_t>(data[2]) | static_cast<size_t>(data[3]) << 8;
      at = 4;
      length = std::min(length, size - at);
      key.imgmarkfilename = folder_ + "/logo.bin";
      Write(key.imgmarkfilename, std::string(reinterpret_cast<const char*>(data + at), length));
      at += length;
    }
    const std::string picture(reinterpret_cast<const char*>(data + at), size - at);
    const std::string path = folder_ + "/picture." + kExtensions[data[0] & 3];
    Write(path, picture);
    std::string note;
    const int code = publish::ApplyWatermark(key, path, &note, kWatermarkFuzzBudget);
    const std::string after = Read(path);
    if (code != 0 && after != picture) *fault = "code " + std::to_string(code) + " but the picture changed";
    if (code == 0 && after != picture) {
      // A JPEG is read back as the watermark reads it (CMYK has no RGBA).
      publish::Raster back;
      publish::JpegPicture jpeg;
      std::string error;
      const bool is_jpeg = publish::FormatOfExtension(path) == publish::ImageFormat::kJpeg;
      if (!(is_jpeg ? jpeg.Load(after, publish::kWatermarkMemoryBudget, &error)
                    : publish::DecodeImage(after, &back, &error)))
        *fault = "the stamped picture cannot be read back: " + error;
      else if (publish::SniffImageFormat(after) != publish::FormatOfExtension(path))
        *fault = "the stamped picture is not in its name's format";
    }
    if (fault->empty() && TemporaryFileLeft()) *fault = "a temporary file was left behind";
    std::remove(path.c_str());
    return code;
  }

 private:
  std::string BuiltInLogo() const { return folder_ + "/logo.png"; }

  static void Write(const std::string& path, const std::string& bytes) {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  }

  static std::string Read(const std::string& path) {
    std::string out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }

  bool TemporaryFileLeft() const {
    DIR* dir = ::opendir(folder_.c_str());
    if (!dir) return false;
    bool left = false;
    while (const dirent* e = ::readdir(dir)) left = left || std::string(e->d_name).rfind(".wm-", 0) == 0;
    ::closedir(dir);
    return left;
  }

  std::string folder_;
};

}  // namespace kestrin::fuzz
