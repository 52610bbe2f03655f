// Stamps the middle rule's logo onto a downloaded picture.
#pragma once

#include <string>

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
int ApplyWatermark(const storage::TRDataKey& key, const std::string& picture_path, std::string* note);

// The work-log warning of a code (purple); empty for 0.
const char* WatermarkWarning(int code);

}  // namespace kestrin::publish
