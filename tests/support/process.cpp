#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace kestrin::test {

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back; the socket is
  // closed afterwards, so another process may take that port before it is used.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string FindProgram(const std::string& name) {
  // A name with a slash is taken as a path and is not searched for; it is returned only if it is
  // executable.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  // When PATH is unset, the search falls back to /usr/bin and /bin.
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // After the last entry, start moves past the end so the loop stops. For example, "/a::/b"
    // yields "/a", "" and "/b", and the empty entry is skipped.
    start = colon == std::string::npos ? dirs.size() + 1 : colon + 1;
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A successful connect means something is listening; the connection is closed at once without
  // sending anything.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string RawHttpGet(int port, const std::string& path, const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // SO_RCVTIMEO makes each recv wait at most 10 s, so a server that goes silent without closing
  // ends the read loop.
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Connection: close asks the server to close after its reply; that close is what normally ends
    // the recv loop.
    const std::string request = "GET " + path + " HTTP/1.1\r\n" + (host.empty() ? "" : "Host: " + host + "\r\n") +
                                "Connection: close\r\n\r\n";
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; a short send leaves the reply empty.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

ServerProcess::ServerProcess(std::vector<std::string> argv, std::string logFile,
                             std::chrono::milliseconds startTimeout, int port) {
  // When the program is not found, pid_ stays -1, so running() is false and error() names the
  // program.
  if (argv.empty() || FindProgram(argv[0]).empty()) {
    error_ = (argv.empty() ? std::string("no program") : argv[0]) + " is not installed";
    return;
  }
  argv[0] = FindProgram(argv[0]);
  // With a fixed port there is one attempt; otherwise a second attempt picks a new free port.
  for (int tries = 0; tries < (port > 0 ? 1 : 2) && !running(); ++tries) TryStart(argv, logFile, startTimeout, port);
}

ServerProcess::~ServerProcess() { Kill(); }

bool ServerProcess::TryStart(const std::vector<std::string>& argv, const std::string& logFile,
                             std::chrono::milliseconds startTimeout, int port) {
  port_ = port > 0 ? port : FreeLoopbackPort();
  if (port_ <= 0) {
    error_ = "no free port";
    return false;
  }
  std::vector<std::string> args = argv;
  for (auto& a : args) {
    // The search starts over from the beginning after each replacement; the digits put in contain
    // no "{port}", so the loop ends.
    for (auto at = a.find("{port}"); at != std::string::npos; at = a.find("{port}"))
      a.replace(at, 6, std::to_string(port_));
  }
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  // Everything the child needs, including this path, is built before fork, so the child only opens
  // files and execs.
  std::string out = logFile.empty() ? "/dev/null" : logFile;

  pid_t pid = ::fork();
  if (pid < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // Output is appended, so a retried start or a later run on the same log keeps the earlier
    // lines.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execv(cargs[0], cargs.data());
    ::_exit(127);
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + startTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A child that has already exited is reaped here, so a failed exec (status 127) is reported at
    // once instead of after the whole timeout.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = args[0] + " exited at start (see " + out + ")";
      return false;
    }
    // Checks every 20 ms, so a 10 s timeout allows about 500 checks.
    if (PortAccepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = args[0] + " did not accept connections on port " + std::to_string(port_);
  // A child that never accepted is still ended, so the retry starts with no leftover process.
  Kill();
  return false;
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // After SIGTERM there are up to 200 checks 10 ms apart, about 2 s, before SIGKILL and a blocking
  // wait.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace kestrin::test
