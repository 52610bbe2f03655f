// Names and version the window shows.
#pragma once

namespace kestrin::gui {

inline constexpr const char* kProductName = "Kestrin2 个人版";
inline constexpr const char* kVersion = "2.2.4";
inline constexpr const char* kCaption = "Kestrin2 个人版 v2.2.4";
inline constexpr const char* kTrayHint = "Kestrin2 个人版v2.2.4";
inline constexpr const char* kBusyRefusal = "正在执行采集，请停止后使用本项！";

}  // namespace kestrin::gui
