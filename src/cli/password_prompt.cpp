#include "cli/password_prompt.h"

#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace kestrin::cli {

std::optional<std::string> AskPasswordOnTerminal(int fd, std::ostream& prompt_out, const std::string& shown) {
  return AskSecretOnTerminal(fd, prompt_out, "数据库服务器 " + shown + " 的密码: ");
}

std::optional<std::string> AskSecretOnTerminal(int fd, std::ostream& prompt_out, const std::string& question) {
  if (!::isatty(fd)) return std::nullopt;
  termios before{};
  if (::tcgetattr(fd, &before) != 0) return std::nullopt;
  termios quiet = before;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
  quiet.c_lflag |= ICANON;
  // The echo goes off before the question shows, so nothing typed after it
  // is echoed (or discarded by the flush).
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return std::nullopt;
  prompt_out << question << std::flush;
  std::string line;
  bool ended = false;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = line.empty();
      break;
    }
    if (c == '\n' || c == '\r') break;
    line += c;
  }
  ::tcsetattr(fd, TCSAFLUSH, &before);
  // The Enter the user typed was not echoed.
  prompt_out << "\n" << std::flush;
  if (ended || line.empty()) {
    if (!line.empty()) explicit_bzero(line.data(), line.size());
    return std::nullopt;
  }
  return line;
}

}  // namespace kestrin::cli
