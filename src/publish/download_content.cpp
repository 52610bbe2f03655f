/*
 * Classifies downloaded files by their first bytes. ReadHead loads a local file's size and the
 * start of its contents. LooksLikePicture matches that start against known picture signatures, and
 * IsPictureExtension says whether an extension names a picture. DescribeContent turns the start
 * into a short label of what the bytes are. The helpers in the unnamed namespace serve only
 * DescribeContent: LowerTextStart normalises the start of text, LooksLikeText tests for plain text
 * and HexStart shows the first bytes of unknown data.
 */
#include "publish/download_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pattern/text_helpers.h"

namespace kestrin::publish {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The text after a UTF-8 byte-order mark and leading white space, lower-cased.
std::string LowerTextStart(std::string_view head) {
  // The three bytes are the UTF-8 byte-order mark; skipping it and the leading white space lets a
  // head such as "  <HTML" match the same as "<html".
  if (StartsWith(head, "\xEF\xBB\xBF")) head.remove_prefix(3);
  while (!head.empty() && (head.front() == ' ' || head.front() == '\t' || head.front() == '\r' ||
                           head.front() == '\n'))
    head.remove_prefix(1);
  return pattern::LowerAsciiCopy(head);
}

// Text without control characters other than white space, and valid UTF-8
// up to a character cut at the end of the head.
bool LooksLikeText(std::string_view head) {
  std::size_t i = 0;
  while (i < head.size()) {
    const auto c = static_cast<unsigned char>(head[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\r' && c != '\n' && c != '\f') return false;
      if (c == 0x7F) return false;
      ++i;
      continue;
    }
    // The lead byte sets the sequence length; a stray continuation byte or the overlong two-byte
    // leads 0xC0 and 0xC1 give 0, which makes the head non-text.
    const std::size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if (i + k >= head.size()) return true;  // cut by the head's end
      if ((static_cast<unsigned char>(head[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

std::string HexStart(std::string_view head) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // At most the first 8 bytes are shown, as upper-case hex pairs split by spaces: bytes 0x00 0x1A
  // give "00 1A".
  for (std::size_t i = 0; i < head.size() && i < 8; ++i) {
    if (!out.empty()) out += ' ';
    const auto c = static_cast<unsigned char>(head[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

bool IsPictureExtension(std::string_view extension) {
  static constexpr const char* kPictures[] = {"jpg", "jpeg", "jpe",  "jfif", "pjpeg", "png",  "apng",
                                              "gif", "bmp",  "webp", "tif",  "tiff",  "ico",  "cur",
                                              "avif", "heic", "heif", "jxl"};
  // Compared lower-cased, so "JPG" matches; the extension is expected without its dot, because
  // ".jpg" matches no entry.
  const std::string lower = pattern::LowerAsciiCopy(extension);
  for (const char* e : kPictures)
    if (lower == e) return true;
  return false;
}

bool LooksLikePicture(std::string_view h) {
  if (StartsWith(h, "\xFF\xD8\xFF")) return true;                       // JPEG
  if (StartsWith(h, "\x89PNG\r\n\x1A\n")) return true;                  // PNG
  if (StartsWith(h, "GIF87a") || StartsWith(h, "GIF89a")) return true;  // GIF
  // Besides "BM", the head must be at least 14 bytes, the length of a BMP file header.
  if (StartsWith(h, "BM") && h.size() >= 14) return true;               // BMP
  if (StartsWith(h, "RIFF") && h.size() >= 12 && h.substr(8, 4) == "WEBP") return true;
  if (StartsWith(h, std::string_view("II*\0", 4)) || StartsWith(h, std::string_view("MM\0*", 4))) return true;
  if (StartsWith(h, std::string_view("\0\0\1\0", 4)) || StartsWith(h, std::string_view("\0\0\2\0", 4)))
    return true;  // ICO, CUR
  // ISO base media files carry "ftyp" at offset 4 and the major brand at offset 8; only the listed
  // picture brands count, so a video with the same box is not taken as a picture.
  if (h.size() >= 12 && h.substr(4, 4) == "ftyp") {
    const std::string_view brand = h.substr(8, 4);
    for (std::string_view b : {"avif", "avis", "heic", "heix", "hevc", "heim", "heis", "mif1", "msf1"})
      if (brand == b) return true;
  }
  if (StartsWith(h, "\xFF\x0A") || StartsWith(h, std::string_view("\0\0\0\x0CJXL ", 8))) return true;  // JPEG XL
  return false;
}

std::string DescribeContent(std::string_view head) {
  if (head.empty()) return "空文件";
  // Text signatures are tested on this normalised start, while the binary magic numbers below are
  // tested on the raw head.
  const std::string text = LowerTextStart(head);
  // Order matters: scripts and SVG are checked before the HTML tags, since such a file may also
  // contain <html> or <script>; a head of a byte-order mark, a space and "<?PHP echo" gives
  // "PHP脚本".
  if (StartsWith(text, "<?php") || StartsWith(text, "<?=")) return "PHP脚本";
  if (StartsWith(text, "<%")) return "服务器脚本";
  if (text.find("<svg") != std::string::npos) return "SVG图形（可含脚本）";
  // These tags are searched anywhere in the head, not only at its start, so a page behind some
  // leading text is still named HTML.
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<meta", "<title", "<iframe"})
    if (text.find(tag) != std::string::npos) return "HTML网页";
  if (StartsWith(text, "<?xml")) return "XML文档";
  if (StartsWith(head, "%PDF")) return "PDF文档";
  if (StartsWith(head, "PK\x03\x04")) return "ZIP压缩包";
  if (StartsWith(head, "Rar!")) return "RAR压缩包";
  if (StartsWith(head, "7z\xBC\xAF")) return "7z压缩包";
  if (StartsWith(head, "\x1F\x8B")) return "gzip压缩数据";
  if (StartsWith(head, "MZ")) return "Windows程序";
  if (StartsWith(head, "\x7F" "ELF")) return "ELF程序";
  if (StartsWith(text, "#!")) return "脚本";
  if (StartsWith(text, "{") || StartsWith(text, "[")) return "JSON或文本";
  if (StartsWith(text, "<")) return "HTML或XML文本";
  if (LooksLikeText(head)) return "文本";
  return "未知数据（开头 " + HexStart(head) + "）";
}

// Fails when the path cannot be opened, is not a regular file, or a read fails. size is the whole
// file's size from fstat; head holds at most kContentHeadBytes from the start, fewer for a shorter
// file.
bool ReadHead(const std::string& path, std::string& head, std::uint64_t& size) {
  head.clear();
  size = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    size = static_cast<std::uint64_t>(st.st_size);
    char buffer[kContentHeadBytes];
    std::size_t got = 0;
    while (got < sizeof buffer) {
      const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
      // A read interrupted by a signal is retried; a read of 0 bytes is end of file and ends the
      // loop with success.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    head.assign(buffer, got);
  }
  ::close(fd);
  return ok;
}

}  // namespace kestrin::publish
