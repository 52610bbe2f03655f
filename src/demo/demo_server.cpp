#include "demo/demo_server.h"

#include <httplib.h>

namespace kestrin::demo {
namespace {

constexpr std::size_t kMaxRequestBytes = 16u << 20;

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
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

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

struct DemoServer::Impl {
  httplib::Server server;
};

DemoServer::DemoServer(Handler handler) : handler_(std::move(handler)), impl_(std::make_unique<Impl>()) {}

DemoServer::~DemoServer() {
  if (thread_.joinable()) {
    impl_->server.stop();
    thread_.join();
  }
}

bool DemoServer::Start(std::string* error) {
  httplib::Server& server = impl_->server;
  // One request a connection: the demo's client asks one thing at a time,
  // and an idle kept-alive connection would hold a server thread polling.
  server.set_keep_alive_max_count(1);
  server.set_read_timeout(5, 0);
  server.set_payload_max_length(kMaxRequestBytes);
  auto answer = [this](const httplib::Request& req, httplib::Response& res) {
    DemoRequest request;
    request.method = req.method;
    request.path = req.path;
    const std::size_t q = req.target.find('?');
    if (q != std::string::npos) request.query = req.target.substr(q + 1);
    request.body = req.body;
    const DemoReply reply = handler_(request);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.content_type);
  };
  server.Get(".*", answer);
  server.Post(".*", answer);
  port_ = server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    *error = "无法在127.0.0.1上监听端口";
    return false;
  }
  thread_ = std::thread([&server] { server.listen_after_bind(); });
  return true;
}

std::string DemoServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace kestrin::demo
