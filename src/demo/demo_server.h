// A very small HTTP/1.1 server on 127.0.0.1 for the demo's source and target
// sites. One thread accepts and answers one request per connection
// (Connection: close); the demo's client asks one thing at a time, so that is
// all it needs. Plain sockets rather than the console's cpp-httplib: the
// distribution builds that library with an 8 KB cap on form-encoded bodies,
// which refuses the posts of whole articles (413) the demo's target and the
// drain benchmark receive.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kestrin::demo {

struct DemoRequest {
  std::string method;  // "GET", "POST"
  std::string path;    // without the query
  std::string query;   // after "?", as sent
  std::string body;
};

struct DemoReply {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::map<std::string, std::string> headers;  // further header lines
};

class DemoServer {
 public:
  using Handler = std::function<DemoReply(const DemoRequest&)>;

  explicit DemoServer(Handler handler);
  ~DemoServer();
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  // False (with `error`) when no loopback port could be had.
  bool Start(std::string* error);
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string Url(const std::string& path) const;

 private:
  void Serve();
  void Answer(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Decodes %XX and "+" of a form-encoded value into bytes.
std::string FormDecode(std::string_view text);
// The value of `name` in a form body (name=value&...), decoded; empty when absent.
std::string FormValue(std::string_view body, std::string_view name);

}  // namespace kestrin::demo
