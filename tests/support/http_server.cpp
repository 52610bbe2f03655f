/*
 * Wraps cpp-httplib so that every method on every path goes to Impl::Serve. Serve records the
 * request and copies out the route's handler under a mutex. It then turns the Reply into a status,
 * headers and a content provider that can delay, compress, drip in pieces or drop the connection.
 * Start sets up the worker threads and binds before the listening thread runs, and the destructor
 * wakes any paused reply before stopping. RawServer is a separate single-thread socket loop that
 * sends fixed bytes, and the zlib helpers build compressed bodies.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kestrin::test {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decodes form escapes: "+" becomes a space and "%" with two hex digits becomes that byte, so
// "a%20b+c" gives "a b c"; a "%" without two hex digits after it is kept as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A single deflate call with Z_FINISH is used because the output buffer is sized from deflateBound
// plus 32 bytes. window_bits picks the wrapper by zlib's convention: 16+MAX_WBITS gives gzip,
// MAX_WBITS gives zlib and -MAX_WBITS gives raw deflate.
std::string Compress(std::string_view data, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

// Names are compared in lower case, so "content-type" finds "Content-Type". The first match wins,
// and a missing header gives the same empty string as one sent with an empty value.
std::string RecordedRequest::Header(std::string_view name) const {
  std::string want = Lower(name);
  for (const auto& [k, v] : headers)
    if (Lower(k) == want) return v;
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  std::string want = Lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return Lower(h.first) == want; });
}

// Splits on "&" and then on the first "=": "a=1&b&c=x%3Dy" gives a=1, b empty and c="x=y". Empty
// pieces from "&&" or a trailing "&" are skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> RecordedRequest::Form() const {
  std::map<std::string, std::string> form;
  std::size_t start = 0;
  while (start <= body.size()) {
    auto amp = body.find('&', start);
    std::string_view piece = std::string_view(body).substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    // After the last piece, start goes past the end, which ends the loop. Using "<=" still yields
    // the final piece of a body without a trailing "&"; an empty body runs once and yields
    // nothing.
    start = amp == std::string::npos ? body.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    form[PercentDecode(piece.substr(0, eq))] = eq == std::string_view::npos ? "" : PercentDecode(piece.substr(eq + 1));
  }
  return form;
}

Reply Reply::Html(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::Redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

std::string GzipBytes(std::string_view data) { return Compress(data, 16 + MAX_WBITS); }
std::string DeflateBytes(std::string_view data, bool raw) { return Compress(data, raw ? -MAX_WBITS : MAX_WBITS); }

// Feeds the same 1 MiB of zeros again and again, so memory holds only that buffer and the output.
// Example: 2.5 MiB runs passes of 1, 1 and 0.5 MiB, the last with Z_FINISH; size 0 runs one empty
// pass that still writes a complete gzip stream.
std::string GzipZeros(std::size_t size) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  std::size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    std::size_t take = std::min(left, zeros.size());
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(take);
    // Drains output in 64 KiB pieces: a buffer left full means deflate may have more to give for
    // this input.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buffer);
      zs.avail_out = sizeof buffer;
      deflate(&zs, flush);
      out.append(buffer, sizeof buffer - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&zs);
  return out;
}

bool MakeSelfSignedCert(const std::string& dir, TlsFiles& files) {
  files.certFile = dir + "/cert.pem";
  files.keyFile = dir + "/key.pem";
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                    "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                    files.keyFile + "' -out '" + files.certFile + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// mutex guards routes and requests, while wait_mutex and wake guard only stopping, so a paused
// reply never blocks recording or routing.
struct HttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = -1;
  bool tls = false;
  std::string host = "127.0.0.1";

  mutable std::mutex mutex;
  std::map<std::string, Handler> routes;
  std::vector<RecordedRequest> requests;

  std::mutex wait_mutex;
  std::condition_variable wake;
  bool stopping = false;

  std::atomic<int> inFlight{0};
  std::atomic<int> mostInFlight{0};
  int threads = 0;  // 0: 32
  // Set by the task-queue factory, which the library calls when it starts listening; Start waits
  // for it.
  std::atomic<bool> pool_started{false};
  bool keep_alive = true;

  // Sleeps, but never past the server's shutdown.
  bool Pause(std::chrono::milliseconds d) {
    // Returns true after the full wait and false as soon as the destructor sets stopping, so
    // callers drop the reply instead of sleeping through shutdown.
    std::unique_lock<std::mutex> lock(wait_mutex);
    return !wake.wait_for(lock, d, [&] { return stopping; });
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    // The compare-exchange loop raises mostInFlight to now only while now is larger, retrying when
    // another thread changed it in the meantime; a failed compare_exchange_weak reloads most.
    const int now = ++inFlight;
    for (int most = mostInFlight.load(); now > most && !mostInFlight.compare_exchange_weak(most, now);) {
    }
    // Leave decrements inFlight on every return path, including the 404 and the abandoned delay.
    struct Leave {
      std::atomic<int>& count;
      ~Leave() { --count; }
    } leave{inFlight};
    // Requests are recorded before routing, so unrouted ones that get the 404 also appear in
    // Requests.
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    rec.body = req.body;
    rec.remotePort = req.remote_port;
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    // The handler is copied out under the lock and called after the lock is released. A handler
    // that calls Route or Requests would otherwise deadlock on the non-recursive mutex.
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(rec);
      auto it = routes.find(req.path);
      if (it != routes.end()) handler = it->second;
    }
    if (!handler) {
      res.status = 404;
      return;
    }
    Reply reply = handler(rec);
    // A delay cut short by shutdown returns without filling in the reply.
    if (reply.delay.count() > 0 && !Pause(reply.delay)) return;
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.headers.emplace(k, v);
    // The providers capture the body through a shared_ptr because they run after Serve has
    // returned.
    auto body = std::make_shared<std::string>(reply.body);
    switch (reply.encoding) {
      case BodyEncoding::kNone: break;
      case BodyEncoding::kGzip: *body = GzipBytes(*body); res.set_header("Content-Encoding", "gzip"); break;
      case BodyEncoding::kDeflate: *body = DeflateBytes(*body); res.set_header("Content-Encoding", "deflate"); break;
      case BodyEncoding::kRawDeflate:
        *body = DeflateBytes(*body, true);
        res.set_header("Content-Encoding", "deflate");
        break;
    }
    // A set contentEncoding replaces the header chosen by encoding, but the body stays compressed
    // as encoding made it.
    if (!reply.contentEncoding.empty()) res.set_header("Content-Encoding", reply.contentEncoding);
    // An empty body gets no provider, and Content-Type is sent only when one is given.
    if (body->empty()) {
      if (!reply.contentType.empty()) res.set_header("Content-Type", reply.contentType);
      return;
    }
    // A content provider with a length is never re-compressed by the server,
    // so what the reply says is what goes out.
    const std::size_t chunk = reply.chunkSize > 0 ? reply.chunkSize : body->size();
    const auto interval = reply.chunkInterval;
    const bool drop = reply.drop;
    const std::size_t dropAfter = reply.dropAfter;
    if (reply.chunked) {
      res.set_chunked_content_provider(
          reply.contentType, [this, body, chunk, interval](size_t offset, httplib::DataSink& sink) {
            // Called with growing offsets; past the end, done() ends the chunked stream.
            if (offset >= body->size()) {
              sink.done();
              return true;
            }
            // The interval is slept before every piece but the first; returning false aborts the
            // response when shutdown cuts the sleep short.
            if (offset > 0 && interval.count() > 0 && !Pause(interval)) return false;
            return sink.write(body->data() + offset, std::min(chunk, body->size() - offset));
          });
      return;
    }
    res.set_content_provider(
        body->size(), reply.contentType,
        [this, body, chunk, interval, drop, dropAfter](size_t offset, size_t length, httplib::DataSink& sink) {
          // A dropped reply writes at most dropAfter bytes, once, at offset 0. It then returns
          // false, so the library closes the connection short of the announced length. With
          // dropAfter 0 no body byte is sent.
          if (drop) {
            if (dropAfter > 0 && offset == 0) sink.write(body->data(), std::min(dropAfter, length));
            return false;
          }
          if (offset > 0 && interval.count() > 0 && !Pause(interval)) return false;
          // Writing min(chunk, length) makes the library call again at a larger offset for the
          // rest; when chunkSize is 0, chunk is the whole body.
          return sink.write(body->data() + offset, std::min(chunk, length));
        });
  }
};

namespace {

// Answers each connection on the thread that accepted it: one at a time,
// without handing it to another thread first.
struct AnswerOnAccept : httplib::TaskQueue {
  // Running the task inline makes the accepting thread answer the connection itself, so the next
  // connection is accepted only after this one is done.
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

void Start(HttpServer::Impl& impl) {
  // A kept-alive connection holds a pool thread while it waits: several
  // workers' clients at once need more threads than the library's eight.
  const size_t threads = impl.threads > 0 ? static_cast<size_t>(impl.threads) : 32;
  impl.server->new_task_queue = [threads, &impl]() -> httplib::TaskQueue* {
    httplib::TaskQueue* queue = threads == 1 ? static_cast<httplib::TaskQueue*>(new AnswerOnAccept)
                                             : new httplib::ThreadPool(threads);
    impl.pool_started = true;
    return queue;
  };
  // Allowing one request per connection makes every answer close its connection.
  impl.server->set_keep_alive_max_count(impl.keep_alive ? 100000 : 1);
  impl.server->set_tcp_nodelay(true);  // headers and body go out in separate writes
  impl.server->set_read_timeout(5, 0);
  impl.server->set_write_timeout(5, 0);
  auto handler = [&impl](const httplib::Request& req, httplib::Response& res) { impl.Serve(req, res); };
  impl.server->Get(".*", handler);
  impl.server->Post(".*", handler);
  impl.server->Put(".*", handler);
  impl.server->Delete(".*", handler);
  impl.server->Options(".*", handler);
  // bind_to_any_port returns the free port it chose, or a non-positive value on failure. In that
  // case no thread starts and running() stays false.
  impl.port = impl.server->bind_to_any_port(impl.host);
  if (impl.port <= 0) return;
  impl.thread = std::thread([&impl] { impl.server->listen_after_bind(); });
  // Ready once its threads are there: a test (or a benchmark's clock) that
  // starts at once does not share the processor with their start.
  for (int i = 0; i < 500 && !(impl.server->is_running() && impl.pool_started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

HttpServer::HttpServer() : impl_(new Impl) {
  impl_->server = std::make_unique<httplib::Server>();
  Start(*impl_);
}

HttpServer::HttpServer(const std::string& host, int threads, bool keep_alive) : impl_(new Impl) {
  impl_->host = host;
  impl_->threads = threads;
  impl_->keep_alive = keep_alive;
  impl_->server = std::make_unique<httplib::Server>();
  Start(*impl_);
}

HttpServer::HttpServer(const TlsFiles& tls) : impl_(new Impl) {
  impl_->tls = true;
  impl_->server = std::make_unique<httplib::SSLServer>(tls.certFile.c_str(), tls.keyFile.c_str());
  // If the certificate or key fails to load, Start is skipped, the port stays -1 and running() is
  // false.
  if (impl_->server->is_valid()) Start(*impl_);
}

// stopping is set under wait_mutex before notify_all, so a Pause checking its predicate cannot
// miss the wake-up. Paused replies then return false and let stop() and join() finish.
HttpServer::~HttpServer() {
  {
    std::lock_guard<std::mutex> lock(impl_->wait_mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) {
    impl_->server->stop();
    impl_->thread.join();
  }
}

bool HttpServer::running() const { return impl_->port > 0 && impl_->server->is_running(); }
int HttpServer::port() const { return impl_->port; }

std::string HttpServer::Url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://" + impl_->host + ":" + std::to_string(impl_->port) +
         std::string(path);
}

void HttpServer::Route(const std::string& path, Reply reply) {
  Route(path, [reply](const RecordedRequest&) { return reply; });
}

void HttpServer::Route(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->routes[path] = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

std::vector<RecordedRequest> HttpServer::Requests(std::string_view path) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests)
    if (r.path == path) out.push_back(r);
  return out;
}

void HttpServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->requests.clear();
}

int HttpServer::RequestsInFlight() const { return impl_->inFlight.load(); }
int HttpServer::MostRequestsInFlight() const { return impl_->mostInFlight.load(); }
// The peak restarts from the requests in flight now rather than from zero, so requests already
// being answered still count.
void HttpServer::ResetMostRequestsInFlight() { impl_->mostInFlight.store(impl_->inFlight.load()); }

RawServer::RawServer(std::string answer) : answer_(std::move(answer)) {
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. On any
  // failure fd_ stays -1, no thread starts and running() is false.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RawServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Connections are answered one at a time on this thread, and connections_ counts each one as it is
// accepted, before any byte is read.
void RawServer::Serve() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++connections_;
    // The request up to its blank line (or whatever came within a second).
    std::string request;
    char buffer[4096];
    // Reading stops at the request's blank line, when the client closes or errs, or after 50 empty
    // polls of 20 ms (about a second of silence). The request text is not kept.
    for (int waited = 0; request.find("\r\n\r\n") == std::string::npos && waited < 50 && !stopping_;) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 20) <= 0) {
        ++waited;
        continue;
      }
      ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t sent = 0;
    while (sent < answer_.size()) {
      // MSG_NOSIGNAL turns a client that already closed into an error return instead of a SIGPIPE
      // that would end the test program.
      ssize_t n = ::send(c, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }
}

}  // namespace kestrin::test
