// Sequential GETs of a 20 KB page from a loopback server: HttpGet against
// Python's requests.Session and wrk with one connection, on the same server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "storage/settings.h"

namespace {

// CPU time of the calling thread, in microseconds.
double ThreadCpuMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// CPU time of the finished child processes (wrk, python), in microseconds.
double ChildrenCpuMicros() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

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
    double cpu = ThreadCpuMicros();
    long unreported = 0;
    // The server's own cost is counted, to show it is not what limits a client.
    auto report = [&] {
      double now = ThreadCpuMicros();
      cpuMicros_.fetch_add(static_cast<long long>(now - cpu));
      responses_.fetch_add(unreported);
      cpu = now;
      unreported = 0;
    };
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t end;
      while ((end = in.find("\r\n\r\n")) != std::string::npos) {
        in.erase(0, end + 4);
        if (::send(c, response_.data(), response_.size(), MSG_NOSIGNAL) < 0) {
          report();
          ::close(c);
          return;
        }
        if (++unreported == 256) report();
      }
    }
    report();
    ::close(c);
  }

 public:
  // Server CPU time and responses so far (a kept-alive connection reports
  // every 256 responses).
  long long cpuMicros() const { return cpuMicros_.load(); }
  long long responses() const { return responses_.load(); }

 private:
  std::atomic<long long> cpuMicros_{0};
  std::atomic<long long> responses_{0};
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Runs a client program; its requests per second, or -1. `requests` gets the
// number of requests it made when it tells (wrk: "N requests in ...").
double Run(const std::string& cmd, long long* requests = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[512];
  double value = -1;
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (s.rfind("Requests/sec:", 0) == 0) value = std::atof(s.c_str() + 13);
    if (s.rfind("rps ", 0) == 0) value = std::atof(s.c_str() + 4);
    if (requests && s.find(" requests in ") != std::string::npos) *requests = std::atoll(s.c_str());
  }
  ::pclose(p);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  // "--ours [N]": only the HttpGet loop (for profiling): two seconds, or N requests.
  const bool oursOnly = argc > 1 && std::string(argv[1]) == "--ours";
  PageServer server(std::string(20 * 1024, 'x'));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/page.html";
  kestrin::storage::TRDATABASE settings;
  settings.readtimeout = 10;
  kestrin::run::RunState state;
  kestrin::run::LogSink log;
  char dir[] = "/tmp/kestrin-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  kestrin::net::HttpClient client(settings, state, log, std::string(dir) + "/cookies.txt");

  std::string body;
  for (int i = 0; i < 200; ++i) client.HttpGet(url, url, "", false, false, body);  // warm-up
  // Our loop for about `seconds`; requests per second, or -1 on a failure.
  long long requestsMade = 0;
  auto ours = [&](double seconds, int limit) {
    int n = 0;
    auto start = std::chrono::steady_clock::now();
    double secs = 0;
    do {
      for (int i = 0; i < 200; ++i, ++n) {
        if (!client.HttpGet(url, url, "", false, false, body) || body.size() != 20 * 1024) {
          std::fprintf(stderr, "request failed\n");
          return -1.0;
        }
      }
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (secs < seconds && (limit == 0 || n < limit));
    requestsMade += n;
    return n / secs;
  };
  if (oursOnly) {
    double cpu = ThreadCpuMicros();
    double rate = ours(argc > 2 ? 1e9 : 2.0, argc > 2 ? std::atoi(argv[2]) : 0);
    if (rate < 0) return 1;
    std::printf("http_get: %.0f requests/s\n", rate);
    std::printf("http_get_cpu: %.1f us/request\n", (ThreadCpuMicros() - cpu) / static_cast<double>(requestsMade));
    return 0;
  }

  // The machine may be shared: our loop and wrk take turns, each for two
  // seconds over the same keep-alive server, and the best round of each
  // counts (what either side reaches when left alone).
  // CPU time per request of each client and of the server behind it tells
  // where the time goes whatever else runs on the machine.
  const int rounds = 3;
  double best = 0;
  double bestWrk = 0;
  double oursCpu = 0, oursServerCpu = 0, wrkCpu = 0, wrkServerCpu = 0;
  long long oursRequests = 0, oursServed = 0, wrkRequests = 0, wrkServed = 0;
  for (int r = 0; r < rounds; ++r) {
    long long served = server.responses();
    long long serverCpu = server.cpuMicros();
    double cpu = ThreadCpuMicros();
    long long before = requestsMade;
    double rate = ours(2.0, 0);
    if (rate < 0) return 1;
    best = std::max(best, rate);
    oursCpu += ThreadCpuMicros() - cpu;
    oursRequests += requestsMade - before;
    oursServerCpu += static_cast<double>(server.cpuMicros() - serverCpu);
    oursServed += server.responses() - served;

    served = server.responses();
    serverCpu = server.cpuMicros();
    double children = ChildrenCpuMicros();
    long long made = 0;
    bestWrk = std::max(bestWrk, Run("wrk -t1 -c1 -d2s '" + url + "' 2>/dev/null", &made));
    wrkCpu += ChildrenCpuMicros() - children;
    wrkRequests += made;
    wrkServerCpu += static_cast<double>(server.cpuMicros() - serverCpu);
    wrkServed += server.responses() - served;
  }
  std::printf("http_get: %.0f requests/s\n", best);
  if (oursRequests > 0) std::printf("http_get_cpu: %.1f us/request\n", oursCpu / oursRequests);
  if (oursServed > 0) std::printf("server_cpu_for_http_get: %.1f us/response\n", oursServerCpu / oursServed);

  std::string py = "/usr/bin/python3 -c \"import time,requests\ns=requests.Session()\nu='" + url +
                   "'\nfor i in range(200): s.get(u)\nt=time.time()\nfor i in range(3000): s.get(u).content\n"
                   "print('rps', 3000/(time.time()-t))\" 2>/dev/null";
  double python = Run(py);
  if (python > 0) {
    std::printf("python_requests: %.0f requests/s\n", python);
    std::printf("http_get vs python_requests speedup: %.2f\n", best / python);
  } else {
    std::printf("python_requests: unavailable (install python3-requests)\n");
  }
  if (bestWrk > 0) {
    std::printf("wrk_c1: %.0f requests/s\n", bestWrk);
    if (wrkRequests > 0) std::printf("wrk_c1_cpu: %.1f us/request\n", wrkCpu / wrkRequests);
    if (wrkServed > 0) std::printf("server_cpu_for_wrk_c1: %.1f us/response\n", wrkServerCpu / wrkServed);
    std::printf("http_get vs wrk_c1 speedup: %.2f\n", best / bestWrk);
  } else {
    std::printf("wrk_c1: unavailable (install wrk)\n");
  }
  std::string rm = std::string("rm -rf '") + dir + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 0;
}
