// Stamps the middle rule's logo onto a downloaded picture.
#pragma once

#include <cstdint>
#include <string>

#include "publish/image_codecs.h"
#include "storage/records.h"

namespace kestrin::publish {

// Answers 0 when the logo was stamped or there was nothing to do (watermark
// off, not a picture, logo larger than the picture allows), otherwise a
// warning code 1..6 (see WatermarkWarning). The picture is changed in place
// only when the whole operation succeeded.
int ApplyWatermark(const storage::TRDataKey& key, const std::string& picture_path);

// The same; *note (when not null) receives one line for the analysis pane, or
// stays empty: why a JPEG had to be decoded and encoded whole instead of
// block by block, or why a picture or logo could not be read or written.
// Picture and logo together stay within memory_budget (kWatermarkMemoryBudget
// in image_codecs.h says how a picture's need is worked out from its header):
// a picture that cannot fit is refused unread with code 4, a logo with 5.
int ApplyWatermark(const storage::TRDataKey& key, const std::string& picture_path, std::string* note,
                   std::uint64_t memory_budget = kWatermarkMemoryBudget);

// The work-log warning of a code (purple); empty for 0.
const char* WatermarkWarning(int code);

}  // namespace kestrin::publish
