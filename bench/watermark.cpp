// The watermark on a 1920 × 1080 JPEG (quality 90) with a 200 × 80 PNG logo
// with alpha at opacity 128, position 9: Kestrin beside Python Pillow doing
// the same (open, paste with the logo's alpha scaled, save at quality 90).
// Then the peak memory of the worst pictures the memory budget lets in, each
// stamped by a process of its own (this program started again with
// --stamp), beside the budget.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "publish/image_codecs.h"
#include "publish/watermark.h"
#include "storage/records.h"

namespace {

using kestrin::publish::Raster;

// The timed stamp uses a 1920 × 1080 picture and a 200 × 80 logo; kRuns is both the number of
// timed stamps here and the run count passed to the Pillow script, so the two medians come from
// the same number of samples.
constexpr int kWidth = 1920, kHeight = 1080, kLogoW = 200, kLogoH = 80, kRuns = 40;

// Reads a whole file as raw bytes into one string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates and writes the file in binary mode; a failed open or write is not reported.
void Spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A photo-like picture: smooth gradients with fine texture.
std::string MakePicture() {
  // Encodes into memory: jpeg_mem_dest makes libjpeg allocate and grow buf, and size holds the
  // byte count once jpeg_finish_compress returns, which is why buf is copied and then freed with
  // std::free.
  jpeg_compress_struct c{};
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = kWidth;
  c.image_height = kHeight;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // jpeg_set_defaults reads in_color_space, so the colour space must be set before it, and the
  // quality must be set after it or the defaults would overwrite it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(kWidth * 3);
  // A fixed seed makes every run produce the same picture, so timings and block comparisons are
  // repeatable.
  unsigned seed = 12345;
  while (c.next_scanline < c.image_height) {
    const int y = static_cast<int>(c.next_scanline);
    for (int x = 0; x < kWidth; ++x) {
      seed = seed * 1103515245 + 12345;
      // (seed >> 16) % 17 is 0 to 16, so the noise is -8 to +8 on each channel.
      const int noise = static_cast<int>((seed >> 16) % 17) - 8;
      row[x * 3] = static_cast<JSAMPLE>(std::clamp(x * 255 / kWidth + noise, 0, 255));
      row[x * 3 + 1] = static_cast<JSAMPLE>(std::clamp(y * 255 / kHeight + noise, 0, 255));
      // Blue is a 40-pixel checkerboard of 128 or 188 before noise; for example, x = 50, y = 10
      // gives (1 + 0) % 2 = 1, so 188.
      row[x * 3 + 2] = static_cast<JSAMPLE>(std::clamp(128 + ((x / 40 + y / 40) % 2) * 60 + noise, 0, 255));
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

// Alpha rises by 16 per pixel in from the nearest border and is capped at 255: the outermost ring
// is fully transparent, edge 15 gives 240, and edge 16 or more gives 255.
std::string MakeLogo() {
  Raster r;
  r.width = kLogoW;
  r.height = kLogoH;
  r.has_alpha = true;
  r.rgba.resize(kLogoW * kLogoH * 4);
  for (int y = 0; y < kLogoH; ++y)
    for (int x = 0; x < kLogoW; ++x) {
      std::uint8_t* p = r.Pixel(x, y);
      p[0] = 255, p[1] = static_cast<std::uint8_t>(x), p[2] = 40;
      const int edge = std::min({x, y, kLogoW - 1 - x, kLogoH - 1 - y});
      p[3] = static_cast<std::uint8_t>(std::min(255, edge * 16));
    }
  // The PNG is encoded into an anonymous temporary file, and ftell after encoding gives its size;
  // a short read leaves an empty logo.
  std::FILE* f = std::tmpfile();
  std::string error;
  kestrin::publish::EncodePng(r, f, &error);
  std::string out(static_cast<size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  if (std::fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
  std::fclose(f);
  return out;
}

// Holds one JPEG's quantized DCT coefficients per component, 64 per block in block-row order,
// together with the sampling factors and block counts needed to map each block to its MCU.
struct Blocks {
  int max_h = 1, max_v = 1;
  std::vector<int> h, v, wb, hb;
  std::vector<std::vector<JCOEF>> coef;
};

// jpeg_read_coefficients stops before pixel decoding, so the comparison sees the coded blocks
// exactly, and decoder rounding cannot hide or invent a difference.
Blocks ReadBlocks(const std::string& data) {
  Blocks out;
  jpeg_decompress_struct d{};
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&d, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  out.max_h = d.max_h_samp_factor;
  out.max_v = d.max_v_samp_factor;
  for (int c = 0; c < d.num_components; ++c) {
    jpeg_component_info& ci = d.comp_info[c];
    out.h.push_back(ci.h_samp_factor);
    out.v.push_back(ci.v_samp_factor);
    out.wb.push_back(static_cast<int>(ci.width_in_blocks));
    out.hb.push_back(static_cast<int>(ci.height_in_blocks));
    std::vector<JCOEF> all;
    for (JDIMENSION by = 0; by < ci.height_in_blocks; ++by) {
      // Reads one block row at a time through libjpeg's virtual array; the rows pointer is only
      // valid until the next access.
      JBLOCKARRAY rows = (*d.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d), arrays[c], by, 1, FALSE);
      for (JDIMENSION bx = 0; bx < ci.width_in_blocks; ++bx) all.insert(all.end(), rows[0][bx], rows[0][bx] + 64);
    }
    out.coef.push_back(std::move(all));
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

// Blocks that differ outside the MCUs the logo rectangle touches.
int ChangedOutside(const Blocks& a, const Blocks& b, int x0, int y0, int x1, int y1) {
  // The MCU size in pixels is 8 times the largest sampling factor. With libjpeg's default 2 × 2
  // luma this is 16, so the logo rectangle 1720 to 1920 by 1000 to 1080 covers MCU columns 107 to
  // 119 and rows 62 to 67.
  const int mw = 8 * a.max_h, mh = 8 * a.max_v;
  int changed = 0;
  for (size_t c = 0; c < a.coef.size(); ++c)
    for (int by = 0; by < a.hb[c]; ++by)
      for (int bx = 0; bx < a.wb[c]; ++bx) {
        // A block maps to its MCU by dividing by its component's own factor; for example, chroma
        // at 1 × 1 block 110 is MCU 110, while luma block 220 is also MCU 110.
        const int mx = bx / a.h[c], my = by / a.v[c];
        if (mx >= x0 / mw && mx <= (x1 - 1) / mw && my >= y0 / mh && my <= (y1 - 1) / mh) continue;
        // Both pictures are indexed with a's geometry, so the caller must pass two JPEGs of the
        // same size and sampling.
        const size_t at = (static_cast<size_t>(by) * a.wb[c] + bx) * 64;
        if (std::memcmp(&a.coef[c][at], &b.coef[c][at], 64 * sizeof(JCOEF)) != 0) ++changed;
      }
  return changed;
}

// ---------------------------------------------------------------- worst cases

// A smooth picture straight to a file, row by row: 3 components (YCbCr,
// sampled h × v for Y) or 4 (inverted CMYK with an Adobe marker).
bool WriteJpeg(const std::string& path, int w, int h, int components, int samp, bool progressive) {
  // Writes one row at a time straight to the file, so even a 7071 × 7071 picture can be made
  // without holding its pixels in memory.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct c{};
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = components;
  c.in_color_space = components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  // Only the luma factor is changed, and libjpeg's defaults keep chroma at 1, so samp 2 gives
  // 4:2:0 and samp 1 gives 4:4:4.
  c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = samp;
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(static_cast<size_t>(w) * components);
  while (c.next_scanline < c.image_height) {
    const int y = static_cast<int>(c.next_scanline);
    for (int x = 0; x < w; ++x) {
      JSAMPLE* p = &row[static_cast<size_t>(x) * components];
      p[0] = static_cast<JSAMPLE>(x * 255 / w);
      p[1] = static_cast<JSAMPLE>(y * 255 / h);
      p[2] = static_cast<JSAMPLE>(((x / 64 + y / 64) % 2) * 100 + 80);
      if (components == 4) p[3] = 255;
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(f) == 0;
}

// A smooth picture through the program's own encoder (PNG, GIF, BMP).
bool WriteRaster(const std::string& path, int w, int h,
                 bool (*encode)(const Raster&, std::FILE*, std::string*)) {
  // Unlike WriteJpeg, this builds the whole RGBA raster in this process: about 200 MB for 7071 ×
  // 7071. That is one reason stamping is measured in a separate child.
  Raster r;
  r.width = w;
  r.height = h;
  r.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = r.Pixel(x, y);
      // GIF gets flat 64-pixel bands in four steps of 60, which gives 16 colours, so the picture
      // fits a palette; the other formats get full gradients.
      const bool gif = encode == kestrin::publish::EncodeGif;
      p[0] = gif ? static_cast<std::uint8_t>((x / 64 % 4) * 60) : static_cast<std::uint8_t>(x * 255 / w);
      p[1] = gif ? static_cast<std::uint8_t>((y / 64 % 4) * 60) : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = 128, p[3] = 255;
    }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::string error;
  const bool ok = encode(r, f, &error);
  return std::fclose(f) == 0 && ok;
}

// Pairs a label and a file name with the function that writes the picture to a given path.
struct WorstCase {
  const char* name;
  const char* file;
  bool (*make)(const std::string& path);
};

// The largest picture of each kind the budget lets in (its need, worked out
// as image_codecs.h says, just below 256 MB), and the PNG of the outside
// review.
const WorstCase kWorstCases[] = {
    {"PNG 7071x7071", "png.png", [](const std::string& p) { return WriteRaster(p, 7071, 7071, [](const kestrin::publish::Raster& r, std::FILE* f, std::string* e) { return kestrin::publish::EncodePng(r, f, e); }); }},
    {"GIF 7071x7071", "gif.gif", [](const std::string& p) { return WriteRaster(p, 7071, 7071, kestrin::publish::EncodeGif); }},
    {"BMP 6000x6000", "bmp.bmp", [](const std::string& p) { return WriteRaster(p, 6000, 6000, kestrin::publish::EncodeBmp); }},
    {"JPEG 4:2:0 7071x7071", "420.jpg", [](const std::string& p) { return WriteJpeg(p, 7071, 7071, 3, 2, false); }},
    {"JPEG progressive 4:4:4 6400x6400", "444.jpg", [](const std::string& p) { return WriteJpeg(p, 6400, 6400, 3, 1, true); }},
    {"JPEG progressive CMYK 4600x4600", "cmyk.jpg", [](const std::string& p) { return WriteJpeg(p, 4600, 4600, 4, 1, true); }},
};

// Stamps one picture in a process of its own; its peak resident memory in KB
// and its code.
bool StampAlone(const char* self, const std::string& picture, const std::string& logo, long* peak_kb, int* code) {
  // The child re-executes this program with --stamp, so its peak resident size covers only
  // decoding and stamping, not the parent's rasters or buffers; 127 marks a failed exec.
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execl(self, self, "--stamp", picture.c_str(), logo.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  // wait4 returns the child's own resource use; a child that ends by a signal counts as a failure
  // to run, not as a refusal.
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status)) return false;
  *peak_kb = ru.ru_maxrss;
  *code = WEXITSTATUS(status);
  return *code != 127;
}

// Uses the same key settings as the timed run in main, and returns ApplyWatermark's code as the
// exit status, which the parent reports as a refusal when it is not zero.
int StampCommand(const char* picture, const char* logo) {
  kestrin::storage::TRDataKey key;
  key.imgmark = true;
  key.imgmarkfilename = logo;
  key.imgwz = 9;
  key.imgalpha = 128;
  key.logow = key.logoh = 1.0f;
  std::string note;
  const int code = kestrin::publish::ApplyWatermark(key, picture, &note);
  if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
  return code;
}

// Takes the vector by value so that sorting leaves the caller's data alone; with an even count it
// takes the upper middle value, for example index 20 of 40. An empty vector must not be passed.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The child mode is checked first, so a stamping child does no other setup.
  if (argc == 4 && std::strcmp(argv[1], "--stamp") == 0) return StampCommand(argv[2], argv[3]);
  char dir_template[] = "/tmp/kestrin-bench-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (!dir) return 1;
  const std::string source = std::string(dir) + "/source.jpg", picture = std::string(dir) + "/picture.jpg",
                    logo = std::string(dir) + "/logo.png", pillow_out = std::string(dir) + "/pillow.jpg",
                    script = std::string(dir) + "/pillow.py";
  const std::string original = MakePicture();
  Spit(source, original);
  Spit(logo, MakeLogo());

  kestrin::storage::TRDataKey key;
  key.imgmark = true;
  key.imgmarkfilename = logo;
  key.imgwz = 9;
  key.imgalpha = 128;
  key.logow = key.logoh = 1.0f;

  std::vector<double> ours;
  std::string stamped;
  for (int i = 0; i < kRuns; ++i) {
    // ApplyWatermark rewrites the file in place, so the unstamped picture is restored before each
    // run, outside the timed span.
    Spit(picture, original);
    const auto t0 = std::chrono::steady_clock::now();
    const int code = kestrin::publish::ApplyWatermark(key, picture);
    const auto t1 = std::chrono::steady_clock::now();
    if (code != 0) {
      std::printf("watermark: failed with code %d\n", code);
      return 1;
    }
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  stamped = Slurp(picture);
  // Sampled here, before Python runs and before the worst cases, so the 1080p peak reflects only
  // this process's work up to this point.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const double ours_ms = Median(ours);
  std::printf("watermark: %.2f ms\n", ours_ms);

  Spit(script,
       "import sys, time\n"
       "from PIL import Image\n"
       "src, logo, out, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])\n"
       "times = []\n"
       "for _ in range(runs):\n"
       "    t = time.perf_counter()\n"
       "    im = Image.open(src)\n"
       "    lg = Image.open(logo)\n"
       "    mask = lg.getchannel('A').point(lambda v: v * 128 // 255)\n"
       "    im.paste(lg.convert('RGB'), (im.width - lg.width, im.height - lg.height), mask)\n"
       "    im.save(out, quality=90)\n"
       "    times.append((time.perf_counter() - t) * 1000)\n"
       "times.sort()\n"
       "print(times[len(times) // 2])\n");
  const std::string command = "/usr/bin/python3 " + script + " " + source + " " + logo + " " + pillow_out + " " +
                              std::to_string(kRuns) + " 2>/dev/null";
  // python3 runs only if it is executable. Its stderr is discarded, so a missing Pillow prints
  // nothing, pillow_ms stays 0, and the comparison is reported as unavailable.
  std::FILE* p = ::access("/usr/bin/python3", X_OK) == 0 ? ::popen(command.c_str(), "r") : nullptr;
  double pillow_ms = 0;
  if (p) {
    char line[128] = {0};
    if (std::fgets(line, sizeof line, p)) pillow_ms = std::atof(line);
    ::pclose(p);
  }
  if (pillow_ms > 0) {
    std::printf("pillow watermark: %.2f ms\n", pillow_ms);
    std::printf("watermark speedup: %.2f\n", pillow_ms / ours_ms);
  } else {
    std::printf("pillow watermark: unavailable (install python3-pil for /usr/bin/python3); comparison skipped\n");
  }
  std::printf("watermark 1080p peak memory: %ld KB\n", ru.ru_maxrss);
  // Compares the original with the last stamped result, outside the bottom-right logo rectangle
  // where both tools place the logo.
  std::printf("watermark blocks changed outside logo: %d\n",
              ChangedOutside(ReadBlocks(original), ReadBlocks(stamped), kWidth - kLogoW, kHeight - kLogoH, kWidth,
                             kHeight));

  // The worst pictures allowed, one process each.
  long worst_kb = 0;
  for (const WorstCase& c : kWorstCases) {
    const std::string path = std::string(dir) + "/" + c.file;
    long peak_kb = 0;
    int code = -1;
    // Making a picture and stamping it count as one step; if either fails, that case is reported
    // as not run and skipped.
    if (!c.make(path) || !StampAlone(argv[0], path, logo, &peak_kb, &code)) {
      std::printf("watermark peak memory %s: failed to run\n", c.name);
      continue;
    }
    std::printf("watermark peak memory %s: %ld MB%s\n", c.name, peak_kb / 1024,
                code == 0 ? "" : (" (refused, code " + std::to_string(code) + ")").c_str());
    // Only accepted pictures set the worst peak, because a refused picture stops before it uses
    // its memory.
    if (code == 0) worst_kb = std::max(worst_kb, peak_kb);
    std::remove(path.c_str());
  }
  std::printf("watermark peak memory: %ld MB\n", worst_kb / 1024);
  // Shifting right by 20 converts bytes to whole MB, rounding down.
  std::printf("watermark memory budget: %llu MB\n",
              static_cast<unsigned long long>(kestrin::publish::kWatermarkMemoryBudget >> 20));
  std::system(("rm -rf " + std::string(dir)).c_str());
  return 0;
}
