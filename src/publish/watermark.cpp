#include "publish/watermark.h"

namespace kestrin::publish {

// Not built yet: every call reports a failed watermark, so nothing is
// silently skipped.
int ApplyWatermark(const storage::TRDataKey& key, const std::string&) { return key.imgmark ? 6 : 0; }

const char* WatermarkWarning(int code) {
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
