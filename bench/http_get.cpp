// Sequential GETs of a 20 KB page from a loopback server: HttpGet against
// Python's requests.Session and wrk with one connection, on the same server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "run/settings.h"

namespace {

// A keep-alive HTTP/1.1 server answering every request with the same page,
// one thread per connection.
class PageServer {
 public:
  explicit PageServer(std::string body) {
    response_ = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Accept(); });
  }
  ~PageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::thread([this, c] { Serve(c); }).detach();
    }
  }
  void Serve(int c) {
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in;
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t end;
      while ((end = in.find("\r\n\r\n")) != std::string::npos) {
        in.erase(0, end + 4);
        if (::send(c, response_.data(), response_.size(), MSG_NOSIGNAL) < 0) {
          ::close(c);
          return;
        }
      }
    }
    ::close(c);
  }
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

double Run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[512];
  double value = -1;
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (s.rfind("Requests/sec:", 0) == 0) value = std::atof(s.c_str() + 13);
    if (s.rfind("rps ", 0) == 0) value = std::atof(s.c_str() + 4);
  }
  ::pclose(p);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  // "--ours": only the HttpGet loop (for profiling), optionally with a request count.
  const bool oursOnly = argc > 1 && std::string(argv[1]) == "--ours";
  PageServer server(std::string(20 * 1024, 'x'));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/page.html";
  kestrin::run::TRDATABASE settings;
  settings.readtimeout = 10;
  kestrin::run::RunState state;
  kestrin::run::LogSink log;
  char dir[] = "/tmp/kestrin-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  kestrin::net::HttpClient client(settings, state, log, std::string(dir) + "/cookies.txt");

  const int n = oursOnly && argc > 2 ? std::atoi(argv[2]) : 3000;
  std::string body;
  for (int i = 0; i < 50; ++i) client.HttpGet(url, url, "", false, false, body);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (!client.HttpGet(url, url, "", false, false, body) || body.size() != 20 * 1024) {
      std::fprintf(stderr, "request failed\n");
      return 1;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double ours = n / secs;
  std::printf("http_get: %.0f requests/s\n", ours);
  if (oursOnly) return 0;

  std::string py = "/usr/bin/python3 -c \"import time,requests\ns=requests.Session()\nu='" + url +
                   "'\nfor i in range(50): s.get(u)\nt=time.time()\nfor i in range(2000): s.get(u).content\n"
                   "print('rps', 2000/(time.time()-t))\" 2>/dev/null";
  double python = Run(py);
  if (python > 0) {
    std::printf("python_requests: %.0f requests/s\n", python);
    std::printf("http_get vs python_requests speedup: %.2f\n", ours / python);
  } else {
    std::printf("python_requests: unavailable (install python3-requests)\n");
  }
  double wrk = Run("wrk -t1 -c1 -d3s '" + url + "' 2>/dev/null");
  if (wrk > 0) {
    std::printf("wrk_c1: %.0f requests/s\n", wrk);
    std::printf("http_get vs wrk_c1 speedup: %.2f\n", ours / wrk);
  } else {
    std::printf("wrk_c1: unavailable (install wrk)\n");
  }
  std::string rm = std::string("rm -rf '") + dir + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 0;
}
