/*
 * Stores and loads this machine's database choice as a one-setting text file in the data folder.
 * ReadDatabaseChoice takes the value of the last "server=" line and vets it with
 * ServerNameProblem, clearing it on any problem so the caller falls back to KS.db.
 * WriteDatabaseChoice vets the name, then either removes the file for an empty server or writes a
 * new file beside it and renames it over the old one. Both refuse to go on when CheckDataFileLink
 * finds the file is a link out of the folder.
 */
#include "run/database_choice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "run/data_folder.h"
#include "storage/database.h"

namespace kestrin::run {
namespace {

constexpr const char* kKey = "server=";

// CR is stripped only at the end, which removes the leftover of CR LF line ends that getline
// keeps.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t start = 0;
  while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) ++start;
  return s.substr(start);
}

// write may store only part of the text, so the loop continues from where it stopped. EINTR is
// retried, and a zero-byte write counts as failure so the loop cannot spin forever.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string ServerNameProblem(const std::string& name) {
  if (name.empty()) return "没有填写数据库服务器的连接串";
  if (!storage::Database::IsServerName(name)) return "连接串应为 postgresql://用户@主机:端口/库名";
  if (storage::ConnectionCarriesPassword(name))
    return "连接串中不能含密码；请把密码写在 PGPASSFILE 或 ~/.pgpass 中，或在启动时输入";
  // No newline is allowed, so the value stays on the single line that ReadDatabaseChoice reads
  // back.
  for (char c : name)
    if (c == '\n' || c == '\r') return "连接串中不能有换行";
  return {};
}

DatabaseChoice ReadDatabaseChoice(const std::string& data_dir) {
  DatabaseChoice choice;
  const std::string path = (std::filesystem::path(data_dir) / kDatabaseChoiceFileName).string();
  std::error_code ec;
  // symlink_status makes a dangling link count as present, so it reaches the link check instead of
  // passing as "no file".
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return choice;
  std::string error;
  if (!CheckDataFileLink(data_dir, kDatabaseChoiceFileName, &error)) {
    choice.error = error;
    return choice;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    choice.error = "无法读取数据库选择 " + path + ": " + std::strerror(errno);
    return choice;
  }
  std::string line;
  // Each matching line overwrites the last one, so the last "server=" wins; for "server=a"
  // followed by " server= b ", the result is "b".
  while (std::getline(in, line)) {
    line = Trim(line);
    if (!line.starts_with(kKey)) continue;
    choice.server = Trim(line.substr(std::strlen(kKey)));
  }
  if (choice.server.empty()) return choice;
  if (const std::string problem = ServerNameProblem(choice.server); !problem.empty()) {
    // The message shows the name through MaskedDatabaseName, and the server is cleared so the
    // caller uses KS.db.
    choice.error = "数据库选择无效（" + path + "）：" + problem + "：" + storage::MaskedDatabaseName(choice.server);
    choice.server.clear();
  }
  return choice;
}

bool WriteDatabaseChoice(const std::string& data_dir, const std::string& server, std::string* error) {
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (!server.empty())
    if (const std::string problem = ServerNameProblem(server); !problem.empty()) return fail(problem);
  if (!CheckDataFileLink(data_dir, kDatabaseChoiceFileName, error)) return false;
  const std::filesystem::path path = std::filesystem::path(data_dir) / kDatabaseChoiceFileName;
  std::error_code ec;
  if (server.empty()) {
    // Removing a file that does not exist sets no error, so clearing a choice that was never set
    // succeeds.
    std::filesystem::remove(path, ec);
    if (ec) return fail("无法删除数据库选择 " + path.string() + ": " + ec.message());
    return true;
  }
  const std::string text =
      "# 本机使用的数据库（在“基本设置”中选择，重新启动后生效）。密码不保存在这里。\n"
      "server=" + server + "\n";
  const std::string temp = path.string() + ".new";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("无法写入数据库选择 " + temp + ": " + std::strerror(errno));
  // fchmod enforces 0600 whatever the umask, and fsync puts the content on disk before the rename
  // makes it visible. errno is saved at once because close may change it.
  const bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    // After a successful write, errno describes the rename failure; otherwise the saved errno from
    // the failed write step is used.
    const int cause = written ? errno : saved;
    ::unlink(temp.c_str());
    return fail("无法写入数据库选择 " + path.string() + ": " + std::strerror(cause));
  }
  return true;
}

}  // namespace kestrin::run
