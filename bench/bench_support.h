// What the whole-run benchmarks share: an output that discards what the run
// prints, the process's processor time, and a PNG picture made in memory.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdint>
#include <streambuf>
#include <string>

#include "publish/image_codecs.h"

namespace kestrin::bench {

// Discards what the run prints (the log file in the data folder still gets it).
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// CPU seconds of the whole process (the run and its loopback sites).
inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

inline std::string Png(int width, int height, bool alpha, int seed) {
  kestrin::publish::Raster image;
  image.width = width;
  image.height = height;
  image.has_alpha = alpha;
  image.rgba.resize(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = image.Pixel(x, y);
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      p[2] = static_cast<std::uint8_t>(seed * 37);
      p[3] = alpha ? 200 : 255;
    }
  char* data = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&data, &size);
  std::string error;
  const bool ok = kestrin::publish::EncodePng(image, f, &error);
  std::fclose(f);
  std::string bytes = ok ? std::string(data, size) : std::string();
  free(data);
  return bytes;
}

}  // namespace kestrin::bench
