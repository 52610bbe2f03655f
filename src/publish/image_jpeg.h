// A JPEG stamped without generational loss: the picture is held as its DCT
// coefficients, only the 8×8 blocks under the logo are decoded, blended and
// quantised again with the picture's own tables, and every other block is
// written back bit for bit together with all APPn and COM markers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "publish/image_codecs.h"

namespace kestrin::publish {

class JpegPicture {
 public:
  JpegPicture();
  ~JpegPicture();
  JpegPicture(const JpegPicture&) = delete;
  JpegPicture& operator=(const JpegPicture&) = delete;

  // Reads the header and the whole picture (its coefficients, or its pixels
  // when the block path cannot handle its layout). False for a file that is
  // not a JPEG, is truncated, has a component no scan carries, is larger
  // than the pixel cap, or would need more than memory_limit bytes besides
  // the file for reading and writing (see kWatermarkMemoryBudget).
  bool Load(std::string data, std::uint64_t memory_limit, std::string* error);
  int width() const;
  int height() const;
  // True when the blocks are stamped in place; otherwise the picture is
  // decoded whole and encoded again with its own quantisation tables, and
  // fallback_reason() says why.
  bool block_path() const;
  const std::string& fallback_reason() const;

  // Blends the logo (its alpha times opacity 0..255) with its top-left corner
  // at (x, y) and writes the whole new file to out. Call once.
  bool Stamp(const Raster& logo, int x, int y, int opacity, std::FILE* out, std::string* error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrin::publish
