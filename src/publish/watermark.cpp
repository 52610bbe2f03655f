/*
 * Stamps a logo picture onto a picture file in place and answers a code from 0 to 6 that
 * WatermarkWarning turns into a warning line, with details in the optional note. A JPEG file whose
 * bytes are really JPEG goes through JpegPicture's block path; any other picture is fully decoded,
 * stamped and re-encoded in the format its extension names. A memory budget is split across the
 * picture bytes, the decoded logo and the decoders, and the result is written through
 * ReplaceFileAtomically.
 */
#include "publish/watermark.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "publish/image_codecs.h"
#include "publish/image_jpeg.h"

namespace kestrin::publish {

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

void SetNote(std::string* note, const std::string& text) {
  if (note) *note = text;
}

// Top-left corner of a w × h logo on a W × H picture for position 1..9
// (any other value centres it).
void Place(int position, int W, int H, int w, int h, int* x, int* y) {
  // Example: an 800 × 600 picture with a 100 × 50 logo gives the centre (350, 275) and, for
  // position 9, (700, 550).
  const int cx = (W - w) / 2, cy = (H - h) / 2;
  switch (position) {
    case 1: *x = 0, *y = 0; break;
    case 2: *x = cx, *y = 0; break;
    case 3: *x = W - w, *y = 0; break;
    case 4: *x = 0, *y = cy; break;
    case 6: *x = W - w, *y = cy; break;
    case 7: *x = 0, *y = H - h; break;
    case 8: *x = cx, *y = H - h; break;
    case 9: *x = W - w, *y = H - h; break;
    default: *x = cx, *y = cy; break;
  }
}

bool LogoFits(int W, int H, int w, int h, float ratio_w, float ratio_h) {
  // Example: W 800 with ratio 0.5 allows a logo up to 400 wide; a 401-wide logo is skipped and the
  // call answers 0 with no note.
  const double limit_w = std::floor(static_cast<double>(W) * ratio_w);
  const double limit_h = std::floor(static_cast<double>(H) * ratio_h);
  return !(w > limit_w || h > limit_h);
}

// Saturates at zero instead of wrapping round below it.
std::uint64_t Left(std::uint64_t budget, std::uint64_t used) { return used >= budget ? 0 : budget - used; }

}  // namespace

int ApplyWatermark(const storage::TRDataKey& key, const std::string& picture_path) {
  // Without a note and with the default memory budget.
  return ApplyWatermark(key, picture_path, nullptr);
}

int ApplyWatermark(const storage::TRDataKey& key, const std::string& picture_path, std::string* note,
                   std::uint64_t memory_budget) {
  SetNote(note, "");
  // Watermarking off, or an extension that names no known picture format, is not an error: code 0.
  if (!key.imgmark) return 0;
  const ImageFormat target = FormatOfExtension(picture_path);
  if (target == ImageFormat::kUnknown) return 0;
  if (key.imgmarkfilename.empty()) return 1;
  if (!Exists(picture_path)) return 2;
  if (!Exists(key.imgmarkfilename)) return 3;
  // Opacity outside 0..255 is clamped, so -5 becomes 0 and 300 becomes 255.
  const int opacity = std::clamp(key.imgalpha, 0, 255);

  std::string data, error;
  if (!ReadPictureFile(picture_path, &data, &error)) {
    SetNote(note, "watermark: cannot read " + picture_path + ": " + error);
    return 4;
  }
  // The logo is decoded first, so that what it holds is known before the
  // picture's decoder takes its share; a broken logo still gives way to a
  // broken picture (code 4 before 5).
  Raster logo;
  std::string logo_data, logo_error;
  const bool logo_ok = ReadPictureFile(key.imgmarkfilename, &logo_data, &logo_error) &&
                       DecodeImage(logo_data, &logo, &logo_error,
                                   Left(memory_budget, data.size() + logo_data.size()));
  // Frees the logo's file bytes before the picture is decoded, so they no longer count against
  // memory.
  std::string().swap(logo_data);
  // Example: a budget of 100 MB, 5 MB of picture bytes and a 1 MB decoded logo leave the picture's
  // decoder 94 MB.
  const std::uint64_t picture_limit =
      Left(memory_budget, data.size() + (logo_ok ? logo.rgba.size() + logo.palette.size() * 4 : 0));

  const ImageFormat content = SniffImageFormat(data);
  JpegPicture jpeg;
  Raster picture;
  // Both the sniffed bytes and the extension must be JPEG; a PNG named ".jpg" is fully decoded and
  // written back as JPEG.
  const bool block_jpeg = content == ImageFormat::kJpeg && target == ImageFormat::kJpeg;
  if (block_jpeg ? !jpeg.Load(std::move(data), picture_limit, &error)
                 : !DecodeImage(data, &picture, &error, picture_limit)) {
    SetNote(note, "watermark: " + picture_path + ": " + error);
    return 4;
  }
  std::string().swap(data);
  const int W = block_jpeg ? jpeg.width() : picture.width;
  const int H = block_jpeg ? jpeg.height() : picture.height;
  if (!logo_ok) {
    SetNote(note, "watermark: logo " + key.imgmarkfilename + ": " + logo_error);
    return 5;
  }
  // A logo larger than the allowed share of the picture leaves the file untouched and answers 0.
  if (!LogoFits(W, H, logo.width, logo.height, key.logow, key.logoh)) return 0;
  int x = 0, y = 0;
  Place(key.imgwz, W, H, logo.width, logo.height, &x, &y);

  bool ok = false;
  if (block_jpeg) {
    ok = ReplaceFileAtomically(
        picture_path, [&](std::FILE* f) { return jpeg.Stamp(logo, x, y, opacity, f, &error); }, &error);
    // The note is set on success too, when JpegPicture had to decode the whole picture instead of
    // stamping block by block.
    if (ok && !jpeg.block_path())
      SetNote(note, "提示：图片结构（" + jpeg.fallback_reason() +
                        "）不能逐块加水印，已整图解码并按原量化表重新编码：" + picture_path);
  } else {
    StampRaster(&picture, logo, x, y, opacity);
    ok = ReplaceFileAtomically(
        picture_path,
        [&](std::FILE* f) {
          switch (target) {
            // Re-encoded at quality 75.
            case ImageFormat::kJpeg: return EncodeJpegPixels(picture, 75, f, &error);
            case ImageFormat::kPng:
              // PNG encoding gets what is left of the budget after the stamped picture and the
              // logo.
              return EncodePng(picture, f, &error, Left(memory_budget, picture.rgba.size() + logo.rgba.size()));
            case ImageFormat::kGif: return EncodeGif(picture, f, &error);
            case ImageFormat::kBmp: return EncodeBmp(picture, f, &error);
            case ImageFormat::kUnknown: break;
          }
          return false;
        },
        &error);
  }
  if (!ok) {
    SetNote(note, "watermark: " + picture_path + ": " + error);
    return 6;
  }
  return 0;
}

const char* WatermarkWarning(int code) {
  // Code 0 and any unknown code give the empty text.
  switch (code) {
    case 1: return "警告：水印参数不全";
    case 2: return "警告：找不到需要加水印的图片";
    case 3: return "警告：找不到水印标志图片";
    case 4: return "警告：图片格式异常，无法加水印";
    case 5: return "警告：水印标志图片格式异常，无法加水印";
    case 6: return "警告：水印处理失败";
    default: return "";
  }
}

}  // namespace kestrin::publish
