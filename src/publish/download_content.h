// What a downloaded file holds, judged by its first bytes: a file saved
// under a picture extension must be a picture (of any format: a PNG named
// .jpg is still a picture), and what is not a picture is named in words for
// the log line that refuses it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrin::publish {

// How many bytes of a file the checks below look at.
inline constexpr std::size_t kContentHeadBytes = 512;

// True for the extensions of pictures (jpg, jpeg, png, gif, bmp, webp, tif,
// ico, avif, heic, ...), letter case ignored.
bool IsPictureExtension(std::string_view extension);

// True when `head` (the first bytes of a file) begins as a picture of a
// common format: JPEG, PNG, GIF, BMP, WebP, TIFF, ICO/CUR, AVIF/HEIF, JPEG XL.
bool LooksLikePicture(std::string_view head);

// What `head` is, in words, when it is no picture: "HTML网页", "PHP脚本",
// "PDF文档", "ZIP压缩包", "文本", "未知数据（开头 3C 21 …）" and the like.
std::string DescribeContent(std::string_view head);

// The first kContentHeadBytes bytes of a file and its size; false when it
// cannot be read.
bool ReadHead(const std::string& path, std::string& head, std::uint64_t& size);

}  // namespace kestrin::publish
