/*
 * Picks and prepares the data folder. CurrentDataFolderInputs gathers the command-line folder,
 * three environment variables and the executable's folder, and ResolveDataFolder turns them into
 * one path by a fixed order of precedence. EnsurePrivateFolder and EnsurePrivateFile create the
 * folder and files with owner-only modes. CheckDataFileLink refuses a data file that is a symbolic
 * link leading out of the folder, using FollowLinks to walk the chain and IsInside to test the
 * result. Failures answer false and, when error is non-null, put a message in *error.
 */
#include "run/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kestrin::run {
namespace fs = std::filesystem;

std::string ResolveDataFolder(const DataFolderInputs& in) {
  if (!in.explicit_dir.empty()) return in.explicit_dir;
  if (!in.kestrin_home.empty()) return in.kestrin_home;
  std::error_code ec;
  // The executable's folder is chosen only when it already holds KS.db; the error_code makes an
  // unreadable path count as absent instead of throwing.
  if (!in.exe_dir.empty() && fs::is_regular_file(fs::path(in.exe_dir) / kDatabaseFileName, ec))
    return in.exe_dir;
  if (!in.xdg_data_home.empty()) return (fs::path(in.xdg_data_home) / "kestrin").string();
  // With HOME unset the result is relative: "./.local/share/kestrin".
  return (fs::path(in.home.empty() ? "." : in.home) / ".local" / "share" / "kestrin").string();
}

DataFolderInputs CurrentDataFolderInputs(const std::string& explicit_dir) {
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  DataFolderInputs in;
  in.explicit_dir = explicit_dir;
  in.kestrin_home = env("KESTRIN_HOME");
  in.xdg_data_home = env("XDG_DATA_HOME");
  in.home = env("HOME");
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When /proc/self/exe cannot be read, exe_dir stays empty and ResolveDataFolder skips that step.
  if (!ec) in.exe_dir = exe.parent_path().string();
  return in;
}

bool EnsurePrivateFolder(const std::string& path, std::string* error) {
  std::error_code ec;
  // An existing folder is accepted as it is; its mode is left unchanged.
  if (fs::is_directory(path, ec)) return true;
  fs::create_directories(path, ec);
  if (ec) {
    if (error) *error = "无法创建数据目录 " + path + ": " + ec.message();
    return false;
  }
  ::chmod(path.c_str(), 0700);
  return true;
}

namespace {

// The path a chain of links ends at, with "..", "." and every link of an
// existing folder resolved; empty when the chain does not end.
fs::path FollowLinks(fs::path path) {
  std::error_code ec;
  // The 40-hop cap stops a link loop; a chain that needs more hops counts as not ending, and the
  // caller then refuses the file.
  for (int hops = 0; hops < 40; ++hops) {
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return fs::weakly_canonical(path, ec);
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return {};
    // A relative target is taken from the link's own folder: "d/a -> ../b" becomes "d/../b", which
    // weakly_canonical later reduces.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return {};
}

// True when every component of folder matches the start of path and path has at least one more
// component. For folder "/d": "/d/x" is inside, "/d" itself is not, and "/dx" is not, because
// components compare whole.
bool IsInside(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin(), p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *f != *p) return false;
  }
  return p != path.end();
}

}  // namespace

bool CheckDataFileLink(const std::string& folder, const std::string& name, std::string* error) {
  std::error_code ec;
  const fs::path path = fs::path(folder) / name;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return true;
  // Both sides are made absolute and canonical so that a folder reached through links compares
  // equal to its resolved form in the target.
  const fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  const fs::path target = FollowLinks(fs::absolute(path, ec));
  if (!target.empty() && IsInside(base, target)) return true;
  if (error) {
    *error = "拒绝使用 " + path.string() + "：它是指向数据目录之外的链接（" +
             (target.empty() ? fs::read_symlink(path, ec).string() : target.string()) + "）";
  }
  return false;
}

bool EnsurePrivateFile(const std::string& path, std::string* error) {
  // There is no O_TRUNC, so an existing file keeps its content, and its mode is unchanged because
  // 0600 only applies on creation.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = "无法创建文件 " + path + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace kestrin::run
