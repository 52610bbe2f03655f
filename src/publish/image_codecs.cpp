/*
 * Turns picture bytes into an RGBA Raster, stamps a logo onto it, and writes it back as PNG, GIF
 * or BMP. DecodeImage picks the decoder from the leading bytes alone, not from the file name; each
 * decoder checks the picture's sides and the memory its decoding will take against memory_limit
 * before it allocates pixel memory. Decoders leave four bytes per pixel in rgba and set has_alpha;
 * the GIF decoder also fills palette, which EncodeGif uses to keep the original colours exact.
 * Encoders write to a FILE*, so any of them fits as the writer given to ReplaceFileAtomically,
 * which swaps a finished temporary file in for the target.
 */
#include "publish/image_codecs.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "publish/png_whole.h"

namespace kestrin::publish {

namespace {

// Only a dot after the last "/" starts an extension, so "dir.d/file" has none; "a.JPG" gives
// "jpg".
std::string LowerExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Stores the reason when the caller asked for one and returns false, so failures read as a single
// return statement.
bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

}  // namespace

bool DimensionsAllowed(std::uint64_t width, std::uint64_t height) {
  // Sides are checked before the product and && stops at the first false, so width * height is
  // only formed from values no larger than kMaxPicturePixels; a zero side is refused.
  return width > 0 && height > 0 && width <= kMaxPicturePixels && height <= kMaxPicturePixels &&
         width * height <= kMaxPicturePixels;
}

std::uint64_t RasterDecodeBytes(std::uint64_t width, std::uint64_t height) {
  // Four bytes per pixel for the RGBA result, kRasterRowBytes per column for row work, and a fixed
  // part for the codec: a 1000 × 500 picture counts 2,000,000 + 1000 × kRasterRowBytes +
  // kCodecFixedBytes.
  return width * height * 4 + width * kRasterRowBytes + kCodecFixedBytes;
}

std::string MemoryRefusal(std::uint64_t needed, std::uint64_t limit) {
  // Rounds up to whole MiB, so 1 byte shows as 1 MB and exactly 1 MiB also as 1.
  auto mb = [](std::uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20); };
  return "picture too large for the memory allowed (needs " + mb(needed) + " MB, " + mb(limit) + " MB left)";
}

namespace {

// The cap on the sides, then the memory the decoder will take.
bool RasterAllowed(std::uint64_t width, std::uint64_t height, std::uint64_t memory_limit, std::string* error) {
  // The side cap goes first, so RasterDecodeBytes only sees sizes that passed it.
  if (!DimensionsAllowed(width, height)) return Fail(error, "picture too large");
  const std::uint64_t need = RasterDecodeBytes(width, height);
  if (need > memory_limit) return Fail(error, MemoryRefusal(need, memory_limit));
  return true;
}

}  // namespace

ImageFormat SniffImageFormat(const std::string& d) {
  auto starts = [&](const char* magic, size_t n) { return d.size() >= n && std::memcmp(d.data(), magic, n) == 0; };
  if (starts("\xFF\xD8\xFF", 3)) return ImageFormat::kJpeg;
  if (starts("\x89PNG\r\n\x1A\n", 8)) return ImageFormat::kPng;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return ImageFormat::kGif;
  // BMP also needs 26 bytes, the least DecodeBmp reads before it looks at the header size.
  if (starts("BM", 2) && d.size() >= 26) return ImageFormat::kBmp;
  return ImageFormat::kUnknown;
}

ImageFormat FormatOfExtension(const std::string& path) {
  // Only the name is used here; the bytes may say otherwise, which SniffImageFormat looks at
  // instead.
  const std::string ext = LowerExtension(path);
  if (ext == "jpg" || ext == "jpeg") return ImageFormat::kJpeg;
  if (ext == "png") return ImageFormat::kPng;
  if (ext == "gif") return ImageFormat::kGif;
  if (ext == "bmp") return ImageFormat::kBmp;
  return ImageFormat::kUnknown;
}

bool DecodeImage(const std::string& data, Raster* out, std::string* error, std::uint64_t memory_limit) {
  switch (SniffImageFormat(data)) {
    case ImageFormat::kJpeg: return DecodeJpegPixels(data, out, error, memory_limit);
    case ImageFormat::kPng: return DecodePng(data, out, error, memory_limit);
    case ImageFormat::kGif: return DecodeGif(data, out, error, memory_limit);
    case ImageFormat::kBmp: return DecodeBmp(data, out, error, memory_limit);
    case ImageFormat::kUnknown: break;
  }
  // Unknown leading bytes are refused whatever the file's extension.
  return Fail(error, "not a JPEG, PNG, GIF or BMP picture");
}

void StampRaster(Raster* dst, const Raster& logo, int x, int y, int opacity) {
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  // The loops are clipped to the part of the logo that lies on dst, so x and y may be negative or
  // reach past the edges while logo pixel (px - x, py - y) stays inside the logo.
  const int x1 = std::min(x + logo.width, dst->width), y1 = std::min(y + logo.height, dst->height);
  for (int py = y0; py < y1; ++py) {
    for (int px = x0; px < x1; ++px) {
      const std::uint8_t* l = logo.Pixel(px - x, py - y);
      // a is a weight out of 65025 (255 × 255), as both blends divide by it; zero leaves the pixel
      // as it is.
      const int a = StampAlpha(l[3], opacity);
      if (a == 0) continue;
      std::uint8_t* p = dst->Pixel(px, py);
      if (p[3] == 255) {
        // Adding 32512, just under half of 65025, rounds to nearest; a = 65025 copies the logo
        // colour exactly.
        for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((l[c] * a + p[c] * (65025 - a) + 32512) / 65025);
      } else {
        // Over a (partly) transparent pixel.
        const double la = a / 65025.0, da = p[3] / 255.0;
        // The "over" rule on straight colours: oa is above zero because a is, so the division
        // below is defined.
        const double oa = la + da * (1 - la);
        for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((l[c] * la + p[c] * da * (1 - la)) / oa + 0.5);
        p[3] = static_cast<std::uint8_t>(oa * 255 + 0.5);
      }
    }
  }
}

// ---------------------------------------------------------------- files

bool ReadPictureFile(const std::string& path, std::string* data, std::string* error) {
  // O_CLOEXEC keeps the descriptor out of any program started by this process meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(error, std::strerror(errno));
  struct stat st {};
  // fstat on the opened descriptor checks the very file read below; directories, pipes and devices
  // are refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(error, "not a regular file");
  }
  // The size cap applies before any memory is allocated for the contents.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPictureFileBytes) {
    ::close(fd);
    return Fail(error, "file too large");
  }
  data->assign(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // read may return fewer bytes than asked, and EINTR only means try again.
  while (got < data->size()) {
    const ssize_t n = ::read(fd, data->data() + got, data->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // If the file shrank after fstat, the data is cut to what was actually read.
  data->resize(got);
  return true;
}

// No fsync: the picture is as durable as the downloaded file it replaces
// (never synced either); both come again from the source when an article is
// taken up again, and a sync per picture would cost more than the rest of
// its download on a real disk.
bool ReplaceFileAtomically(const std::string& path, const std::function<bool(std::FILE*)>& write,
                           std::string* error) {
  struct stat st {};
  // The existing target's mode is remembered so the replacement keeps it; mkstemp creates its file
  // readable and writable by the owner only.
  const bool had_target = ::stat(path.c_str(), &st) == 0;
  const size_t slash = path.find_last_of('/');
  // The temporary file lives in the target's own folder, so rename stays within one file system
  // and replaces the target in one step.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  // A short name of its own, so a target name near the length limit still
  // leaves room for it.
  std::string tmp = dir + "/.wm-XXXXXX";
  // mkstemp replaces the six X's in place and creates the file exclusively, so an existing file of
  // that name is never opened.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(error, std::string("cannot create a temporary file: ") + std::strerror(errno));
  // Once fdopen succeeds, fclose owns the descriptor; before that, it is closed by hand.
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(error, "cannot open the temporary file");
  }
  bool ok = write(f);
  // fflush pushes buffered bytes out, so a full disk shows up as an error here rather than being
  // lost.
  if (ok && std::fflush(f) != 0) ok = Fail(error, "write failed");
  // fchmod works on the descriptor, so it must come before fclose closes it.
  if (ok && had_target) ::fchmod(fd, st.st_mode & 07777);
  if (std::fclose(f) != 0 && ok) ok = Fail(error, "write failed");
  // Only a fully written and closed file is renamed over the target; on any failure the target is
  // left as it was and the temporary file is removed.
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = Fail(error, std::strerror(errno));
  if (!ok) {
    ::unlink(tmp.c_str());
    // A message the writer set is kept; the generic one only fills an empty error.
    if (error && error->empty()) *error = "writing the picture failed";
  }
  return ok;
}

// ---------------------------------------------------------------- PNG

bool DecodePng(const std::string& data, Raster* out, std::string* error, std::uint64_t memory_limit) {
  // DecodePngWhole is tried first; the libpng simplified reader below runs only when it does not
  // succeed.
  if (DecodePngWhole(data, out, memory_limit)) return true;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // begin_read parses only the header, so the size check below runs before any pixel memory is
  // taken.
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return Fail(error, image.message);
  if (!RasterAllowed(image.width, image.height, memory_limit, error)) {
    png_image_free(&image);
    return false;
  }
  // has_alpha comes from the stored format, read before it is overwritten with RGBA, the layout
  // the buffer receives in every case.
  out->has_alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_RGBA;
  out->width = static_cast<int>(image.width);
  out->height = static_cast<int>(image.height);
  // PNG keeps no palette here, so a stale one from earlier use of out is dropped.
  out->palette.clear();
  out->rgba.assign(static_cast<size_t>(image.width) * image.height * 4, 0);
  // Row stride 0 lets libpng use width × 4 bytes per row, matching the rgba layout.
  if (!png_image_finish_read(&image, nullptr, out->rgba.data(), 0, nullptr)) {
    const std::string why = image.message;
    png_image_free(&image);
    out->rgba.clear();
    return Fail(error, why);
  }
  return true;
}

namespace {

// libpng's errors end in a longjmp back into EncodePng; the text is kept.
struct PngWriteError {
  // Copied before the longjmp, so EncodePng can still report it after destroying the write struct.
  std::string message;
};

void OnPngError(png_structp png, png_const_charp message) {
  // Records the message in the object passed as error pointer, then jumps back to EncodePng's
  // setjmp; it never returns to libpng.
  if (auto* e = static_cast<PngWriteError*>(png_get_error_ptr(png))) e->message = message;
  png_longjmp(png, 1);
}

// Warnings are dropped: nothing is logged and writing goes on.
void OnPngWarning(png_structp, png_const_charp) {}

}  // namespace

bool EncodePng(const Raster& src, std::FILE* out, std::string* error, std::uint64_t memory_limit) {
  // The whole-picture encoder is used when its estimated memory fits the limit; otherwise rows are
  // written one at a time through libpng's streaming interface.
  if (WholePngEncodeBytes(static_cast<std::uint64_t>(src.width), static_cast<std::uint64_t>(src.height),
                          src.has_alpha) <= memory_limit)
    return EncodePngWhole(src, out, error);
  PngWriteError failure;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, OnPngError, OnPngWarning);
  if (!png) return Fail(error, "out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Fail(error, "out of memory");
  }
  // setjmp must be armed before the first libpng call that can fail; every later error lands here
  // and frees both structs.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Fail(error, failure.message.empty() ? std::string("png write failed") : failure.message);
  }
  png_init_io(png, out);
  png_set_IHDR(png, info, static_cast<png_uint_32>(src.width), static_cast<png_uint_32>(src.height), 8,
               src.has_alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // One filter for every row: choosing among all five per row costs more
  // than the compression itself and gains well under one per cent.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
  png_write_info(png, info);
  // Rows are RGBA in memory; without alpha the fourth byte is left out.
  if (!src.has_alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);
  // Rows are taken straight from rgba at four bytes per pixel, without copying.
  const std::size_t stride = static_cast<std::size_t>(src.width) * 4;
  for (int y = 0; y < src.height; ++y)
    png_write_row(png, const_cast<png_bytep>(src.rgba.data() + stride * static_cast<std::size_t>(y)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---------------------------------------------------------------- GIF

namespace {

struct MemReader {
  const std::string* data;
  // Never exceeds data->size(); GifRead advances it only by what it copies.
  size_t pos = 0;
};

int GifRead(GifFileType* gif, GifByteType* buf, int n) {
  auto* r = static_cast<MemReader*>(gif->UserData);
  // Reads past the end return fewer bytes, down to zero, so giflib sees the data as ending there;
  // a negative n is read as zero.
  const size_t k = std::min(static_cast<size_t>(std::max(n, 0)), r->data->size() - r->pos);
  std::memcpy(buf, r->data->data() + r->pos, k);
  r->pos += k;
  return static_cast<int>(k);
}

int GifWrite(GifFileType* gif, const GifByteType* buf, int n) {
  // A short count tells giflib that the write failed.
  return static_cast<int>(std::fwrite(buf, 1, static_cast<size_t>(n), static_cast<std::FILE*>(gif->UserData)));
}

// Packs R, G and B of an RGBA pixel into 0xRRGGBB, the form palette and the colour lists here use.
std::uint32_t Rgb(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]; }

}  // namespace

// The first frame on its logical screen; later frames are not kept.
bool DecodeGif(const std::string& data, Raster* out, std::string* error, std::uint64_t memory_limit) {
  MemReader reader{&data};
  int err = 0;
  GifFileType* gif = DGifOpen(&reader, GifRead, &err);
  if (!gif) return Fail(error, GifErrorString(err) ? GifErrorString(err) : "not a GIF");
  // Closer frees the giflib state on every return below, success or failure.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } closer{gif};
  // The logical screen is checked, not the frame, since the raster is screen-sized.
  if (!RasterAllowed(static_cast<std::uint64_t>(std::max(gif->SWidth, 0)),
                     static_cast<std::uint64_t>(std::max(gif->SHeight, 0)), memory_limit, error))
    return false;
  // Colour index made transparent by a graphic control block seen before the image; -1 for none.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return Fail(error, "broken GIF");
    if (type == TERMINATE_RECORD_TYPE) return Fail(error, "GIF without a picture");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return Fail(error, "broken GIF");
      // ext[0] is the block length; a graphic control block needs four bytes.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks of each extension are read through so that the next record starts
      // in the right place.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return Fail(error, "broken GIF");
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return Fail(error, "broken GIF");
    const GifImageDesc& d = gif->Image;
    const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : gif->SColorMap;
    // A frame reaching past the screen is refused, so every Pixel call in put_row lands inside the
    // raster.
    if (!cmap || d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0 ||
        d.Left + d.Width > gif->SWidth || d.Top + d.Height > gif->SHeight)
      return Fail(error, "broken GIF");
    const int w = gif->SWidth, h = gif->SHeight;
    out->width = w;
    out->height = h;
    out->has_alpha = transparent >= 0;
    out->rgba.assign(static_cast<size_t>(w) * h * 4, 0);
    out->palette.clear();
    // The palette keeps each colour of the map except the transparent index; EncodeGif reuses
    // these colours unchanged.
    for (int i = 0; i < cmap->ColorCount; ++i) {
      const GifColorType& c = cmap->Colors[i];
      if (i != transparent) out->palette.push_back((std::uint32_t{c.Red} << 16) | (std::uint32_t{c.Green} << 8) | c.Blue);
    }
    // The background shows where the frame does not cover the screen.
    std::uint8_t bg[4] = {0, 0, 0, 0};
    // Without transparency the uncovered area takes the screen's background colour; with it, that
    // area stays transparent black.
    if (transparent < 0 && gif->SColorMap && gif->SBackGroundColor < gif->SColorMap->ColorCount) {
      const GifColorType& c = gif->SColorMap->Colors[gif->SBackGroundColor];
      bg[0] = c.Red, bg[1] = c.Green, bg[2] = c.Blue, bg[3] = 255;
    }
    for (size_t i = 0, n = static_cast<size_t>(w) * h; i < n; ++i) std::memcpy(&out->rgba[i * 4], bg, 4);
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    // The transparent index leaves the pixel at its background, and an index beyond the map counts
    // as a truncated file.
    auto put_row = [&](int row) -> bool {
      if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return false;
      for (int x = 0; x < d.Width; ++x) {
        const int idx = line[static_cast<size_t>(x)];
        std::uint8_t* p = out->Pixel(d.Left + x, d.Top + row);
        if (idx == transparent) continue;
        if (idx >= cmap->ColorCount) return false;
        const GifColorType& c = cmap->Colors[idx];
        p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
      }
      return true;
    };
    if (d.Interlace) {
      // Interlaced frames arrive in four passes, rows 0, 8, 16…, then 4, 12…, then 2, 6…, then 1,
      // 3…, so each line read is put at its real row.
      static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int row = kStart[pass]; row < d.Height; row += kStep[pass])
          if (!put_row(row)) return Fail(error, "truncated GIF");
    } else {
      for (int row = 0; row < d.Height; ++row)
        if (!put_row(row)) return Fail(error, "truncated GIF");
    }
    // Only the first image is decoded; the function returns here and later frames are never read.
    return true;
  }
}

bool EncodeGif(const Raster& src, std::FILE* out, std::string* error) {
  if (src.width <= 0 || src.height <= 0) return Fail(error, "empty picture");
  // GIF stores the sides in 16 bits, hence 65,535.
  if (src.width > 65535 || src.height > 65535) return Fail(error, "picture too large for GIF (65,535 pixels a side at most)");
  const size_t n = static_cast<size_t>(src.width) * src.height;
  // Pixels with alpha below 128 become fully transparent; all others are written opaque.
  auto transparent_at = [&](size_t i) { return src.has_alpha && src.rgba[i * 4 + 3] < 128; };
  // The palette: the source's own colours that are still used come first and
  // unchanged, so pixels the watermark did not touch keep their exact colour;
  // other colours get the free entries, reduced by giflib's quantiser when
  // they do not fit. Everything here is bounded whatever the picture: the
  // source palette has at most 256 colours, other colours are counted up to
  // 257 and otherwise reduced to their 5-bit-per-channel cells, which is
  // what the quantiser works on anyway.
  std::vector<std::uint32_t> source(src.palette.begin(), src.palette.end());
  // Sorted once so that membership tests are binary searches.
  std::sort(source.begin(), source.end());
  auto in_source = [&](std::uint32_t c) { return std::binary_search(source.begin(), source.end(), c); };
  std::unordered_map<std::uint32_t, int> index;  // at most 256 exact colours
  std::vector<std::uint32_t> colours;
  std::vector<std::uint32_t> others;              // distinct, up to 257
  std::unordered_set<std::uint32_t> seen_others;  // the same, to look up
  constexpr std::uint32_t kNoColour = 0xFFFFFFFFu;
  // 32,768 cells, one per combination of 5-bit red, green and blue; each keeps the first colour
  // seen in it.
  std::vector<std::uint32_t> cells(1u << 15, kNoColour);  // one colour of each 5-bit cell used
  // Takes the top five bits of each channel: 0xFF8040 gives red 31, green 16 and blue 8, so cell
  // 31 × 1024 + 16 × 32 + 8 = 32264.
  auto cell = [](std::uint32_t c) { return ((c >> 9) & 0x7C00) | ((c >> 6) & 0x3E0) | ((c >> 3) & 0x1F); };
  bool any_transparent = false;
  for (size_t i = 0; i < n; ++i) {
    if (transparent_at(i)) {
      any_transparent = true;
      continue;
    }
    const std::uint32_t c = Rgb(&src.rgba[i * 4]);
    // A colour that already has an entry needs nothing more.
    if (index.count(c)) continue;
    // Source colours get entries in the order they first appear in the pixels.
    if (in_source(c)) {
      index[c] = static_cast<int>(colours.size());
      colours.push_back(c);
      continue;
    }
    std::uint32_t& slot = cells[cell(c)];
    if (slot == kNoColour) slot = c;
    // others stops growing at 257, one past what a palette holds, which is enough to tell that
    // they would not all fit.
    if (others.size() <= 256 && seen_others.insert(c).second) others.push_back(c);
  }
  // With transparent pixels, one index is kept free for them.
  const int limit = any_transparent ? 255 : 256;
  if (static_cast<int>(colours.size()) > limit) colours.resize(static_cast<size_t>(limit));  // cannot happen for a GIF source
  const int free_slots = limit - static_cast<int>(colours.size());
  // If the other colours fit they get exact entries too, and the picture is written without loss.
  if (static_cast<int>(others.size()) <= free_slots) {
    for (std::uint32_t c : others) {
      index[c] = static_cast<int>(colours.size());
      colours.push_back(c);
    }
  } else if (free_slots > 0) {
    // Otherwise the cell representatives, up to 32,768, are quantised into the free slots; fewer
    // may come back, and none when quantising fails, in which case nearest maps to the colours
    // already chosen.
    std::vector<GifByteType> r, g, b;
    for (std::uint32_t c : cells) {
      if (c == kNoColour) continue;
      r.push_back(static_cast<GifByteType>(c >> 16));
      g.push_back(static_cast<GifByteType>(c >> 8));
      b.push_back(static_cast<GifByteType>(c));
    }
    std::vector<GifByteType> mapped(r.size());
    std::vector<GifColorType> map(256);
    // Goes in as the wanted count and comes back as the count actually made.
    int size = free_slots;
    if (GifQuantizeBuffer(static_cast<unsigned>(r.size()), 1, &size, r.data(), g.data(), b.data(), mapped.data(),
                          map.data()) == GIF_OK) {
      for (int i = 0; i < size && i < free_slots; ++i)
        colours.push_back((std::uint32_t{map[static_cast<size_t>(i)].Red} << 16) |
                          (std::uint32_t{map[static_cast<size_t>(i)].Green} << 8) | map[static_cast<size_t>(i)].Blue);
    }
  }
  // Swapping with an empty vector releases the cell table's memory before the pixels are written.
  std::vector<std::uint32_t>().swap(cells);
  // A fully transparent picture still needs one colour in the table.
  if (colours.empty()) colours.push_back(0);
  // Nearest entry of a colour without one of its own, through a small cache.
  constexpr size_t kCache = 1u << 16;
  std::vector<std::uint32_t> cache_key(kCache, kNoColour);
  std::vector<std::uint8_t> cache_value(kCache, 0);
  auto nearest = [&](std::uint32_t c) {
    auto it = index.find(c);
    if (it != index.end()) return it->second;
    // Multiplicative hash of the colour into 65,536 slots; a collision just overwrites the slot,
    // costing a new search later.
    const size_t slot = ((c * 2654435761u) >> 16) & (kCache - 1);
    if (cache_key[slot] == c) return static_cast<int>(cache_value[slot]);
    int best = 0;
    long best_d = std::numeric_limits<long>::max();
    for (size_t k = 0; k < colours.size(); ++k) {
      const long dr = static_cast<long>((c >> 16) & 255) - static_cast<long>((colours[k] >> 16) & 255);
      const long dg = static_cast<long>((c >> 8) & 255) - static_cast<long>((colours[k] >> 8) & 255);
      const long db = static_cast<long>(c & 255) - static_cast<long>(colours[k] & 255);
      // Red, green and blue are weighted 3, 4 and 2 in the squared distance.
      const long dist = dr * dr * 3 + dg * dg * 4 + db * db * 2;
      if (dist < best_d) best_d = dist, best = static_cast<int>(k);
    }
    cache_key[slot] = c;
    // An index fits a byte, since there are never more than 256 colours.
    cache_value[slot] = static_cast<std::uint8_t>(best);
    return best;
  };
  // The transparent entry comes right after the colours; with limit 255 it is at most 255.
  const int transparent_index = any_transparent ? static_cast<int>(colours.size()) : -1;
  const int used = static_cast<int>(colours.size()) + (any_transparent ? 1 : 0);
  // The smallest bit count whose table holds every used entry, at least 1: three entries need 2
  // bits and a table of 4.
  int bits = 1;
  while ((1 << bits) < used) ++bits;
  // Entries past the colours, the transparent one included, stay zero.
  std::vector<GifColorType> table(static_cast<size_t>(1) << bits);
  for (size_t k = 0; k < colours.size(); ++k)
    table[k] = GifColorType{static_cast<GifByteType>(colours[k] >> 16), static_cast<GifByteType>(colours[k] >> 8),
                            static_cast<GifByteType>(colours[k])};
  ColorMapObject* cmap = GifMakeMapObject(1 << bits, table.data());
  if (!cmap) return Fail(error, "out of memory");
  int err = 0;
  GifFileType* gif = EGifOpen(out, GifWrite, &err);
  if (!gif) {
    GifFreeMapObject(cmap);
    return Fail(error, "cannot write GIF");
  }
  bool ok = true;
  // A true flag selects GIF89a, which the graphic control block needs.
  EGifSetGifVersion(gif, any_transparent);
  // The colour table is global and the background index is 0.
  ok = EGifPutScreenDesc(gif, src.width, src.height, bits, 0, cmap) == GIF_OK;
  if (ok && any_transparent) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.TransparentColor = transparent_index;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_OK;
  }
  // One frame covering the whole screen, not interlaced, using the global table.
  ok = ok && EGifPutImageDesc(gif, 0, 0, src.width, src.height, false, nullptr) == GIF_OK;
  std::vector<GifPixelType> line(static_cast<size_t>(src.width));
  for (int y = 0; ok && y < src.height; ++y) {
    for (int x = 0; x < src.width; ++x) {
      const size_t i = static_cast<size_t>(y) * src.width + x;
      line[static_cast<size_t>(x)] =
          static_cast<GifPixelType>(transparent_at(i) ? transparent_index : nearest(Rgb(&src.rgba[i * 4])));
    }
    ok = EGifPutLine(gif, line.data(), src.width) == GIF_OK;
  }
  // The file is closed, freeing giflib's state, even after a failure.
  if (EGifCloseFile(gif, &err) != GIF_OK) ok = false;
  GifFreeMapObject(cmap);
  return ok ? true : Fail(error, "cannot write GIF");
}

// ---------------------------------------------------------------- BMP

namespace {

// Little-endian; the caller makes sure o + 1 (o + 3 through U32) lies inside d.
std::uint32_t U16(const std::string& d, size_t o) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[o])) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(d[o + 1])) << 8);
}
std::uint32_t U32(const std::string& d, size_t o) { return U16(d, o) | (U16(d, o + 2) << 16); }

// Scales the bits of a channel mask to 0..255.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  // shift is the position of the mask's lowest set bit and max the mask shifted down by it, so
  // 0x7C00 gives shift 10 and max 31.
  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (!m) return;
    while (!((m >> shift) & 1)) ++shift;
    max = m >> shift;
  }
  std::uint8_t Get(std::uint32_t v) const {
    // A channel without a mask reads as full, so a missing alpha mask means opaque.
    if (!mask) return 255;
    // Scales to 0..255 with rounding: in a 5-bit channel, 31 gives 255 and 16 gives (16 × 255 +
    // 15) / 31 = 132.
    return static_cast<std::uint8_t>((((v & mask) >> shift) * 255 + max / 2) / max);
  }
};

}  // namespace

// Uncompressed BMPs of 1, 4, 8, 16, 24 and 32 bits (with bit fields);
// run-length coded ones are refused.
bool DecodeBmp(const std::string& d, Raster* out, std::string* error, std::uint64_t memory_limit) {
  if (d.size() < 26 || d[0] != 'B' || d[1] != 'M') return Fail(error, "not a BMP");
  // Where the pixel rows start, counted from the start of the file.
  const std::uint64_t offset = U32(d, 10);
  const std::uint32_t header = U32(d, 14);
  std::int64_t w = 0, h = 0;
  std::uint32_t bpp = 0, compression = 0, colours_used = 0;
  size_t entry = 4;
  std::uint32_t masks[4] = {0, 0, 0, 0};
  // A 12-byte header has 16-bit sides and three-byte palette entries.
  if (header == 12) {
    w = U16(d, 18);
    h = static_cast<std::int16_t>(U16(d, 20));
    bpp = U16(d, 24);
    entry = 3;
  } else if (header >= 40 && 14 + static_cast<std::uint64_t>(header) <= d.size()) {
    w = static_cast<std::int32_t>(U32(d, 18));
    h = static_cast<std::int32_t>(U32(d, 22));
    bpp = U16(d, 28);
    compression = U32(d, 30);
    colours_used = U32(d, 46);
    // Compression 3 and 6 take the channel masks from bit fields; compression 6, or a header of 56
    // bytes or more, adds an alpha mask.
    if (compression == 3 || compression == 6) {
      const size_t at = 54;  // right after a 40-byte header, or inside a longer one
      const int count = (compression == 6 || header >= 56) ? 4 : 3;
      if (at + 4 * count > d.size()) return Fail(error, "truncated BMP");
      for (int i = 0; i < count; ++i) masks[i] = U32(d, at + 4 * static_cast<size_t>(i));
    } else if (header >= 56) {
      // Without bit fields, a long header may still carry an alpha mask at offset 66.
      masks[3] = U32(d, 66);
    }
  } else {
    return Fail(error, "unknown BMP header");
  }
  // A negative height marks rows stored top first.
  const bool top_down = h < 0;
  if (h < 0) h = -h;
  if (w <= 0 || h == 0) return Fail(error, "broken BMP");
  if (!RasterAllowed(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), memory_limit, error)) return false;
  if (compression != 0 && compression != 3 && compression != 6) return Fail(error, "compressed BMP not supported");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return Fail(error, "unsupported BMP depth");
  // Each row is padded to whole four-byte words: 3 pixels at 24 bits are 72 bits, rounded up to
  // 96, that is 12 bytes.
  const std::uint64_t row_bytes = ((static_cast<std::uint64_t>(w) * bpp + 31) / 32) * 4;
  // Every row must fit inside the data, so all pixel reads below stay within d.
  if (offset + row_bytes * static_cast<std::uint64_t>(h) > d.size()) return Fail(error, "truncated BMP");
  std::vector<std::uint32_t> palette;
  if (bpp <= 8) {
    // colours_used 0 means the full 2^bpp; either way the count is capped at 256.
    std::uint64_t count = colours_used ? colours_used : (1u << bpp);
    count = std::min<std::uint64_t>(count, 256);
    const std::uint64_t at = 14 + header;
    // The palette must end before the pixels begin, and since the pixels were checked to lie
    // inside the data, so does every entry read.
    if (at + count * entry > offset) return Fail(error, "broken BMP palette");
    for (std::uint64_t i = 0; i < count; ++i) {
      const size_t o = static_cast<size_t>(at + i * entry);
      // Entries are stored blue, green, red, so they are reversed into 0xRRGGBB.
      palette.push_back((static_cast<std::uint32_t>(static_cast<unsigned char>(d[o + 2])) << 16) |
                        (static_cast<std::uint32_t>(static_cast<unsigned char>(d[o + 1])) << 8) |
                        static_cast<unsigned char>(d[o]));
    }
  }
  // Without bit fields, 16 bits means 5-5-5 and 32 bits means 8-8-8 with the top byte not read.
  if (bpp == 16 && compression == 0) masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  if (bpp == 32 && compression == 0) masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
  const Channel r(masks[0]), g(masks[1]), b(masks[2]), a(masks[3]);
  out->width = static_cast<int>(w);
  out->height = static_cast<int>(h);
  out->palette.clear();
  // Pre-filled with 255, so alpha stays opaque unless an alpha mask sets it.
  out->rgba.assign(static_cast<size_t>(w * h) * 4, 255);
  bool alpha_seen = false;
  for (std::int64_t row = 0; row < h; ++row) {
    const size_t base = static_cast<size_t>(offset + row_bytes * static_cast<std::uint64_t>(row));
    // Bottom-up files store the last row first.
    const int y = static_cast<int>(top_down ? row : h - 1 - row);
    for (std::int64_t x = 0; x < w; ++x) {
      std::uint8_t* p = out->Pixel(static_cast<int>(x), y);
      if (bpp <= 8) {
        const size_t bit = static_cast<size_t>(x) * bpp;
        const unsigned byte = static_cast<unsigned char>(d[base + bit / 8]);
        // Pixels are packed from the high bits: at 4 bits, x = 1 is the low nibble of the first
        // byte; at 1 bit, x = 0 is bit 7.
        const unsigned idx = (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // An index past the palette gives black.
        const std::uint32_t c = idx < palette.size() ? palette[idx] : 0;
        p[0] = static_cast<std::uint8_t>(c >> 16), p[1] = static_cast<std::uint8_t>(c >> 8), p[2] = static_cast<std::uint8_t>(c);
      } else if (bpp == 24) {
        const size_t o = base + static_cast<size_t>(x) * 3;
        p[0] = static_cast<std::uint8_t>(d[o + 2]), p[1] = static_cast<std::uint8_t>(d[o + 1]), p[2] = static_cast<std::uint8_t>(d[o]);
      } else {
        const size_t o = base + static_cast<size_t>(x) * (bpp / 8);
        const std::uint32_t v = bpp == 16 ? U16(d, o) : U32(d, o);
        p[0] = r.Get(v), p[1] = g.Get(v), p[2] = b.Get(v);
        if (masks[3]) {
          p[3] = a.Get(v);
          alpha_seen = alpha_seen || p[3] != 0;
        }
      }
    }
  }
  // Many writers fill an alpha mask with zeros; such a picture is opaque.
  if (masks[3] && !alpha_seen)
    for (size_t i = 3; i < out->rgba.size(); i += 4) out->rgba[i] = 255;
  out->has_alpha = masks[3] && alpha_seen;
  return true;
}

// 24 bits, bottom-up, as most programs write a BMP.
bool EncodeBmp(const Raster& src, std::FILE* out, std::string* error) {
  // Rows are padded to four bytes: 5 pixels take 15 bytes and are stored as 16.
  const std::uint32_t row_bytes = (static_cast<std::uint32_t>(src.width) * 3 + 3) & ~3u;
  const std::uint64_t image_bytes = static_cast<std::uint64_t>(row_bytes) * src.height;
  // The size fields are 32 bits, so a larger picture cannot be described.
  if (image_bytes + 54 > 0xFFFFFFFFull) return Fail(error, "picture too large for BMP");
  std::string head(54, '\0');
  auto put16 = [&](size_t o, std::uint32_t v) {
    head[o] = static_cast<char>(v & 255);
    head[o + 1] = static_cast<char>((v >> 8) & 255);
  };
  auto put32 = [&](size_t o, std::uint32_t v) {
    put16(o, v & 0xFFFF);
    put16(o + 2, v >> 16);
  };
  head[0] = 'B', head[1] = 'M';
  // File size at 2 and pixel offset at 10, then a 40-byte info header; the positive height makes
  // the rows bottom-up.
  put32(2, static_cast<std::uint32_t>(54 + image_bytes));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(src.width));
  put32(22, static_cast<std::uint32_t>(src.height));
  put16(26, 1);
  put16(28, 24);
  put32(34, static_cast<std::uint32_t>(image_bytes));
  // 2835 pixels per metre is about 72 dots per inch, both ways.
  put32(38, 2835);
  put32(42, 2835);
  if (std::fwrite(head.data(), 1, head.size(), out) != head.size()) return Fail(error, "write failed");
  std::vector<std::uint8_t> row(row_bytes, 0);
  // Rows go out last first, each pixel as blue, green, red; alpha is dropped and the padding bytes
  // stay zero.
  for (int y = src.height - 1; y >= 0; --y) {
    for (int x = 0; x < src.width; ++x) {
      const std::uint8_t* p = src.Pixel(x, y);
      row[static_cast<size_t>(x) * 3] = p[2];
      row[static_cast<size_t>(x) * 3 + 1] = p[1];
      row[static_cast<size_t>(x) * 3 + 2] = p[0];
    }
    if (std::fwrite(row.data(), 1, row.size(), out) != row.size()) return Fail(error, "write failed");
  }
  return true;
}

}  // namespace kestrin::publish
