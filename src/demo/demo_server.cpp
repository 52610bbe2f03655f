#include "demo/demo_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrin::demo {
namespace {

// Each poll in ReadMore waits at most this long, so a peer that stays silent holds the single
// serving thread for at most 5 s per read.
constexpr int kReadTimeoutMs = 5000;
// 16 MiB cap on the buffered request, head and body together. A read that passes it fails, and a
// Content-Length above it drops the connection without a reply.
constexpr std::size_t kMaxRequestBytes = 16u << 20;

// Any status other than these three gets "Error" in the status line, e.g. 500 gives "500 Error".
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 400: return "Bad Request";
    default: return "Error";
  }
}

// send may write only part of the data, so it loops until everything is sent. MSG_NOSIGNAL turns a
// closed peer into an error return instead of SIGPIPE. EINTR is retried; a zero or negative return
// gives false.
bool SendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads more bytes into `buffer`; false on end, error or a silent peer.
bool ReadMore(int fd, std::string& buffer) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both end the read with false.
  if (::poll(&p, 1, kReadTimeoutMs) <= 0) return false;
  char chunk[16384];
  ssize_t n;
  do {
    n = ::recv(fd, chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  // The chunk is appended before the check, so the buffer can pass the cap by up to one chunk
  // before the false ends the request.
  return buffer.size() <= kMaxRequestBytes;
}

// The value of one hex digit in either case, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // "%2F" gives 2*16+15 = 47, which is '/', and i += 2 skips the two digits. A '%' without two
      // hex digits after it is kept as it is.
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Walks the &-separated pairs from the left and returns the first whose decoded name matches.
// Pairs without '=' are skipped. For example, "a=1&title=Hi+there" with "title" gives "Hi there".
// After the last pair, start becomes size+1 and the loop ends.
std::string FormValue(std::string_view body, std::string_view name) {
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(start, end - start);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && FormDecode(pair.substr(0, eq)) == name)
      return FormDecode(pair.substr(eq + 1));
    start = end + 1;
  }
  return {};
}

DemoServer::DemoServer(Handler handler) : handler_(std::move(handler)) {}

// stop_ is set first so that Serve, which checks it at least every 50 ms, leaves its loop. The
// join comes before close so the thread never polls a closed descriptor.
DemoServer::~DemoServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Port 0 lets the kernel pick a free port, and getsockname reads it back into port_ before the
// thread starts. After a failure listen_fd_ stays set, and the destructor closes it.
bool DemoServer::Start(std::string* error) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    *error = std::strerror(errno);
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

std::string DemoServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void DemoServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout keeps stop_ checked while the port is idle. Failed accepts are ignored and
    // the loop goes on.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The next accept waits until this reply has been sent, so clients are served strictly one
    // after another.
    Answer(fd);
    ::close(fd);
  }
}

void DemoServer::Answer(int fd) {
  std::string buffer;
  std::size_t head_end;
  // A client that closes, errors, stalls or passes the cap before the blank line gets no reply at
  // all.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!ReadMore(fd, buffer)) return;
  DemoRequest request;
  const std::string head = buffer.substr(0, head_end);
  const std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : first.find(' ', sp1 + 1);
  // The request line needs two spaces (method, target, version); anything else gets a 400.
  if (sp2 == std::string::npos) {
    SendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  request.method = first.substr(0, sp1);
  std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // "/down.php?id=3" splits into path "/down.php" and query "id=3". With no '?', substr(0, npos)
  // keeps the whole target as the path.
  const std::size_t q = target.find('?');
  request.path = target.substr(0, q);
  if (q != std::string::npos) request.query = target.substr(q + 1);

  std::size_t content_length = 0;
  // Header lines start after the request line's CRLF. Names are lower-cased so the match ignores
  // case, lines without a colon are skipped, and the last Content-Length wins.
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") content_length = std::strtoul(line.c_str() + colon + 1, nullptr, 10);
  }
  if (content_length > kMaxRequestBytes) return;
  // Reads until the buffer holds the whole declared body. Bytes beyond Content-Length are ignored.
  while (buffer.size() - (head_end + 4) < content_length)
    if (!ReadMore(fd, buffer)) return;
  request.body = buffer.substr(head_end + 4, content_length);

  DemoReply reply = handler_(request);
  // Content-Length always comes from the body size, even for HEAD, where the body itself is left
  // out.
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  out += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (request.method != "HEAD") out += reply.body;
  SendAll(fd, out);
}

}  // namespace kestrin::demo
