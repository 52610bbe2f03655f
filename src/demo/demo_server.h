// The HTTP server of the demo's source and target sites, on 127.0.0.1 and a
// free port: every GET and POST goes to one handler. On cpp-httplib, the
// server library the console is built on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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
  struct Impl;  // the library stays inside demo_server.cpp

  Handler handler_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

// Decodes %XX and "+" of a form-encoded value into bytes.
std::string FormDecode(std::string_view text);
// The value of `name` in a form body (name=value&...), decoded; empty when absent.
std::string FormValue(std::string_view body, std::string_view name);

}  // namespace kestrin::demo
