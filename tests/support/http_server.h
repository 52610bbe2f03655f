// An HTTP server on a free 127.0.0.1 port, run in the test process, that
// plays source and target sites: routes answer with programmed replies
// (status, headers, body, gzip/deflate, slow drips, silences, dropped
// connections, redirects, Set-Cookie), and every request is recorded with its
// headers and body. cpp-httplib stays inside http_server.cpp. Its limit: a
// form-encoded (application/x-www-form-urlencoded) request body over 8 KB is
// answered 413 before any route sees it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kestrin::test {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remotePort = -1;  // the client's port: equal ports mean one kept-alive connection

  // The first header of that name (case ignored); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The body read as a form (name=value&...), percent escapes and "+" decoded.
  std::map<std::string, std::string> Form() const;
};

enum class BodyEncoding { kNone, kGzip, kDeflate, kRawDeflate };

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "text/html";
  std::vector<std::pair<std::string, std::string>> headers;
  // Compresses the body and announces it in Content-Encoding.
  BodyEncoding encoding = BodyEncoding::kNone;
  // A Content-Encoding header sent as it is, without compressing.
  std::string contentEncoding;
  // Silence before the answer starts.
  std::chrono::milliseconds delay{0};
  // With chunkSize > 0 the body goes out in pieces of that size, with
  // chunkInterval of silence before each piece after the first.
  std::size_t chunkSize = 0;
  std::chrono::milliseconds chunkInterval{0};
  // Headers with the full length are sent, then `dropAfter` bytes of the
  // body, then the connection is closed.
  bool drop = false;
  std::size_t dropAfter = 0;
  // No Content-Length: the body goes out chunked, its length unannounced.
  bool chunked = false;

  static Reply Html(std::string body, int status = 200);
  static Reply Redirect(std::string location, int status = 302);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct TlsFiles {
  std::string certFile;
  std::string keyFile;
};
// Writes a self-signed certificate for 127.0.0.1 and its key into `dir` with
// the openssl program. False when openssl is missing or fails.
bool MakeSelfSignedCert(const std::string& dir, TlsFiles& files);

class HttpServer {
 public:
  HttpServer();                          // http
  // http on another loopback address ("127.0.0.2"): a second host. The
  // server answers at most `threads` connections at once (a kept-alive
  // connection holds its thread while it stays open; 0: 32; 1: each is
  // answered on the thread that accepts it, one after another). The server
  // is ready, its threads started, when the constructor returns. Without keep_alive
  // every answer closes its connection: the library's kept-alive
  // connections poll every few milliseconds while idle, which costs a
  // processor-bound benchmark more than the requests themselves.
  explicit HttpServer(const std::string& host, int threads = 0, bool keep_alive = true);
  explicit HttpServer(const TlsFiles& tls);  // https
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool running() const;
  int port() const;
  // "http://127.0.0.1:PORT" + path (https for a TLS server; the server's
  // own address when it has one).
  std::string Url(std::string_view path = "/") const;

  // Answers every method on exactly this path (query ignored). Paths without
  // a route get a 404 without body.
  void Route(const std::string& path, Reply reply);
  void Route(const std::string& path, Handler handler);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view path) const;
  void ClearRequests();

  // Requests being answered now (from their arrival until their reply's
  // delay is over and its body handed over), and the most there were at once
  // since the start or the last reset: how hard clients press this host.
  int RequestsInFlight() const;
  int MostRequestsInFlight() const;
  void ResetMostRequestsInFlight();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A TCP server on a free 127.0.0.1 port that answers every connection with
// the same bytes, written as they are, and closes it: for answers no HTTP
// library would send (broken chunks, oversized headers).
class RawServer {
 public:
  explicit RawServer(std::string answer);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  bool running() const { return fd_ >= 0; }
  // "http://127.0.0.1:PORT" + path.
  std::string Url(std::string_view path = "/") const;
  int connections() const { return connections_.load(); }

 private:
  void Serve();

  std::string answer_;
  int fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

std::string GzipBytes(std::string_view data);
// zlib-wrapped deflate, or a raw deflate stream with `raw`.
std::string DeflateBytes(std::string_view data, bool raw = false);
// gzip of `size` zero bytes, made without holding them in memory (a gzip bomb).
std::string GzipZeros(std::size_t size);

}  // namespace kestrin::test
