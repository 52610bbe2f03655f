// PNG in one piece: the common web picture (8-bit RGB or RGBA, not
// interlaced, no colour conversion asked for) is inflated or deflated whole
// by libdeflate: written in a third to a half of the time of zlib's streams
// through libpng with files about the same size, read a little faster. It
// takes the whole filtered image in memory, so it is
// used only when that much is left of the memory allowed; everything else
// goes row by row through libpng (image_codecs.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "publish/image_codecs.h"

namespace kestrin::publish {

// What an encoding in one piece takes besides the picture's own pixels: the
// filtered rows, the compressed stream and the compressor.
std::uint64_t WholePngEncodeBytes(std::uint64_t width, std::uint64_t height, bool alpha);

// Writes `src` as a PNG: every row Paeth-filtered, the image data as one
// zlib stream. False with a reason when the stream cannot be written.
bool EncodePngWhole(const Raster& src, std::FILE* out, std::string* error);

// Decodes `data` into `out` when it is a picture this reader handles and
// what it takes (the pixels, the inflated rows) fits `memory_limit`; false
// leaves `out` untouched, for libpng to read or to report (a malformed file
// is never half-read here).
bool DecodePngWhole(const std::string& data, Raster* out, std::uint64_t memory_limit);

}  // namespace kestrin::publish
