// 200 files of 100 KB uploaded to a loopback FTP server (pyftpdlib) over one
// kept connection: the FTP worker's upload job beside Python's ftplib doing
// the same over one connection, on the same server in the same run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/ftp_worker.h"
#include "run/log_sink.h"

namespace {

// Each round moves 200 × 102400 = 20,480,000 bytes per client, and the final check compares every
// remote file against kFileBytes.
constexpr int kFiles = 200;
constexpr std::size_t kFileBytes = 100 * 1024;
constexpr int kRounds = 5;
constexpr const char* kPython = "/usr/bin/python3";

constexpr const char* kServerScript = R"(
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
port, root = sys.argv[1:3]
authorizer = DummyAuthorizer()
authorizer.add_user("bench", "bench-pw", root, perm="elradfmwMT")
FTPHandler.authorizer = authorizer
FTPServer(("127.0.0.1", int(port)), FTPHandler).serve_forever()
)";

// Uploads every file of a folder into a new remote folder over one
// connection; prints the milliseconds from connect to quit.
constexpr const char* kFtplibScript = R"(
import ftplib, os, sys, time
port, local, remote = int(sys.argv[1]), sys.argv[2], sys.argv[3]
names = sorted(os.listdir(local))
start = time.perf_counter()
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", port)
ftp.login("bench", "bench-pw")
ftp.mkd(remote)
ftp.cwd(remote)
for name in names:
    with open(os.path.join(local, name), "rb") as f:
        ftp.storbinary("STOR " + name, f, blocksize=65536)
ftp.quit()
print("%.3f" % ((time.perf_counter() - start) * 1000))
)";

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back before
// the socket closes. The port is only known to be free at that moment, and the server binds it
// afterwards.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A bare TCP connect probe that opens and closes one connection per call. It returns true once
// something listens on the port.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The child sends its stdout and stderr to /dev/null and execs Python with the port and root as
// arguments. It exits 127 if exec fails. The parent returns at once without waiting, so readiness
// is found by polling Accepts.
pid_t StartServer(int port, const std::string& root) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string p = std::to_string(port);
    ::execl(kPython, kPython, "-c", kServerScript, p.c_str(), root.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The script and paths are wrapped in single quotes, and the script itself uses only double
// quotes. The result is the milliseconds the script prints, timed from connect, so interpreter
// startup is excluded. It is -1 when popen fails, no line is read, or Python exits non-zero.
double Ftplib(int port, const std::string& local, const std::string& remote) {
  std::string cmd = std::string(kPython) + " -c '" + kFtplibScript + "' " + std::to_string(port) + " '" + local +
                    "' '" + remote + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[64] = {};
  bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  int status = ::pclose(p);
  if (!got || status != 0) return -1;
  return std::atof(buf);
}

// The vector must not be empty; every caller passes kRounds entries.
double Best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// CPU time of this process, in milliseconds.
double SelfCpuMillis() {
  // User plus system time for the whole process. For example, 1 s user and 500000 µs system gives
  // 1000 + 500 = 1500 ms.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kestrin-bench-ftp-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string base = tmpl;
  const std::string root = base + "/root";
  const std::string local = base + "/local";
  ::mkdir(root.c_str(), 0755);
  ::mkdir(local.c_str(), 0755);

  // A fixed seed makes every run upload the same bytes. Each byte is the low 8 bits of one
  // generator output.
  std::mt19937 gen(42);
  std::string pending;
  for (int i = 0; i < kFiles; ++i) {
    std::string bytes(kFileBytes, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen() & 0xff);
    char name[32];
    // Names run f000.bin to f199.bin, so ftplib's sorted listing uploads them in the same order.
    std::snprintf(name, sizeof name, "f%03d.bin", i);
    std::ofstream(local + "/" + name, std::ios::binary) << bytes;
    // Names are joined by CRLF with no trailing separator, for example "f000.bin\r\nf001.bin".
    if (i) pending += "\r\n";
    pending += name;
  }

  const int port = FreePort();
  const pid_t server = StartServer(port, root);
  // Polls for at most 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && !Accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!Accepts(port)) {
    std::fprintf(stderr, "pyftpdlib did not start (needs %s with pyftpdlib)\n", kPython);
    ::kill(server, SIGKILL);
    return 1;
  }

  // One worker serves every round, so connections() at the end totals all five rounds.
  kestrin::run::LogSink log;
  kestrin::net::FtpWorker ftp(log);
  kestrin::net::FtpJob job;
  job.host = "127.0.0.1";
  job.port = port;
  job.user = "bench";
  job.password = "bench-pw";
  job.localPath = local;
  job.attempts = 1;
  job.timeoutMs = 10000;

  std::vector<double> ours, theirs, cpu;
  bool allOk = true;
  for (int round = 0; round < kRounds; ++round) {
    kestrin::net::TRDataFTP data;
    data.pending = pending;
    data.triesLeft = 1;
    // Each round writes to a distinct folder (/ours0/ and so on; ftplib uses /py0 and so on), so
    // no round overwrites another.
    job.remotePath = "/ours" + std::to_string(round) + "/";
    auto start = std::chrono::steady_clock::now();
    const double cpu0 = SelfCpuMillis();
    bool ok = ftp.RunUpload(job, data);
    cpu.push_back(SelfCpuMillis() - cpu0);
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    allOk = allOk && ok && data.pending.empty();
    // The ftplib upload runs after ours, never beside it.
    double t = Ftplib(port, local, "/py" + std::to_string(round));
    if (t < 0) {
      std::fprintf(stderr, "ftplib run failed\n");
      allOk = false;
      // Zero keeps the vectors aligned by round, and the cleared allOk stops any figures from
      // printing.
      t = 0;
    }
    theirs.push_back(t);
  }
  // Every file arrived whole.
  for (int round = 0; round < kRounds && allOk; ++round)
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/f%03d.bin", i);
      struct stat st {};
      if (::stat((root + "/ours" + std::to_string(round) + name).c_str(), &st) != 0 ||
          static_cast<std::size_t>(st.st_size) != kFileBytes)
        allOk = false;
    }

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::system(("rm -rf '" + base + "'").c_str());
  if (!allOk) {
    std::fprintf(stderr, "upload failed\n");
    return 1;
  }
  for (int i = 0; i < kRounds; ++i) std::fprintf(stderr, "round %d: ours %.0f ftplib %.0f\n", i, ours[i], theirs[i]);
  // Best of the rounds: the machine's other load only ever adds time.
  const double o = Best(ours), p = Best(theirs);
  std::printf("ftp upload: %.0f ms\n", o);
  std::printf("ftplib upload: %.0f ms\n", p);
  // Above 1 means ours was faster, for example 1200 / 800 = 1.50.
  std::printf("ftp speedup: %.2f\n", p / o);
  std::printf("ftp connections: %ld\n", ftp.connections());  // over all rounds
  std::printf("ftp cpu: %.0f ms\n", Best(cpu));
  std::printf("ftp files: %d x %zu bytes\n", kFiles, kFileBytes);
  return 0;
}
