/*
 * Builds and installs the XDG autostart entry for the program. AutostartPath picks the folder from
 * XDG_CONFIG_HOME when it is absolute, else from HOME/.config. AutostartEntry composes the entry
 * text, passing the executable and the optional data folder through OneLine and then
 * QuoteExecArgument. SetAutostart writes that text through a temporary file that is renamed into
 * place, or removes the entry.
 */
#include "gui/autostart.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace kestrin::gui {
namespace {

// Exec= quoting of the desktop entry format: the argument in double quotes,
// with ", `, $ and \ escaped by a backslash; a literal % is written %%.
std::string QuoteExecArgument(const std::string& arg) {
  // Example: a"b%c becomes "a\"b%%c" here, and the second pass doubles the backslash, giving
  // "a\\"b%%c".
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;  // the value itself then escapes backslashes once more
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Values of a desktop entry are single lines.
std::string OneLine(const std::string& text) {
  std::string line;
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  return line;
}

}  // namespace

std::string AutostartPath(const std::string& xdg_config_home, const std::string& home) {
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is ignored like an empty one; an empty home then yields the
  // relative path .config/autostart/kestrin.desktop.
  if (!xdg_config_home.empty() && std::filesystem::path(xdg_config_home).is_absolute())
    base = xdg_config_home;
  else
    base = std::filesystem::path(home) / ".config";
  return (base / "autostart" / "kestrin.desktop").string();
}

std::string AutostartPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // Unset variables arrive as empty strings, so the fallback rules above apply to them.
  return AutostartPath(xdg ? xdg : "", home ? home : "");
}

std::string AutostartEntry(const std::string& executable, const std::string& name,
                           const std::string& data_dir) {
  std::string exec = QuoteExecArgument(OneLine(executable));
  if (!data_dir.empty()) {
    std::error_code ec;
    // Made absolute because the login session may start the program from another working
    // directory; if that fails, the folder is written as given.
    std::filesystem::path dir = std::filesystem::absolute(data_dir, ec);
    exec += " --data-dir " + QuoteExecArgument(OneLine(ec ? data_dir : dir.string()));
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + OneLine(name) + "\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool SetAutostart(const std::string& path, bool enabled, const std::string& executable,
                  const std::string& name, const std::string& data_dir, std::string* error) {
  std::error_code ec;
  if (!enabled) {
    // Removing a file that does not exist sets no error code, so disabling an absent entry
    // succeeds.
    std::filesystem::remove(path, ec);
    if (ec && error) *error = "无法删除 " + path + ": " + ec.message();
    return !ec;
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) {
    if (error) *error = "无法创建目录 " + std::filesystem::path(path).parent_path().string() + ": " + ec.message();
    return false;
  }
  // Writing beside the entry and renaming it afterwards means path never holds a half-written
  // entry.
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << AutostartEntry(executable, name, data_dir);
    // A file that failed to open leaves the stream failed, so this check also covers that case.
    if (!out.flush()) {
      if (error) *error = "无法写入 " + path;
      std::filesystem::remove(temp, ec);
      return false;
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    if (error) *error = "无法写入 " + path + ": " + ec.message();
    std::filesystem::remove(temp, ec);
    return false;
  }
  return true;
}

}  // namespace kestrin::gui
