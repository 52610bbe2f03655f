// A loopback relay in front of the test server's socket. It can stop passing
// bytes while keeping every connection open, as a partition or a hung
// server does (no FIN, no RST, the kernel still acknowledging), and pass
// them again later; or pass a chosen statement to the server and cut the
// connection before its answer comes back, as a connection lost just after
// a commit does.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrin::test {

class PgRelay {
 public:
  // Whether a client's Bind message (its statement's text and its first
  // parameter) is the one whose answer is to be lost.
  using CutTest = std::function<bool(const std::string& query, const std::string& first_param)>;

  // Listens on a free 127.0.0.1 port; each connection accepted there is
  // passed on to the server's Unix socket at `socket_path`.
  explicit PgRelay(std::string socket_path);
  ~PgRelay();
  PgRelay(const PgRelay&) = delete;
  PgRelay& operator=(const PgRelay&) = delete;

  int port() const { return port_; }
  // Stops passing bytes either way; connections stay open, and new ones are
  // accepted (and connected to the server) but hear nothing.
  void Swallow() { swallowing_ = true; }
  // Passes bytes again, what waited first.
  void Pass() { swallowing_ = false; }
  // The first statement that `test` picks reaches the server; its answer
  // never reaches the client, whose connection is closed instead. With
  // `then_swallow` the relay swallows from then on (as Swallow), so the
  // client's reconnection hears nothing.
  void CutAnswerOnce(CutTest test, bool then_swallow = false);
  int cuts() const { return cuts_.load(); }

 private:
  struct Pair {
    int client = -1, server = -1;
    bool typed = false;       // past the start-up packets (which have no type byte)
    std::string pending;      // client bytes not yet read as whole messages
    std::map<std::string, std::string> statements;  // prepared name -> text
    bool cutting = false;     // the picked statement went out: drop the answer
  };

  // Reads the client's whole messages; true when one of them is the
  // statement to cut.
  bool Watch(Pair& c, const char* data, size_t n);
  void Loop();

  std::string socket_path_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<Pair> pairs_;  // the relay's thread alone
  std::mutex mutex_;
  CutTest cut_test_;
  std::atomic<bool> swallow_after_cut_{false};
  std::atomic<int> cuts_{0};
  std::atomic<bool> stop_{false}, swallowing_{false};
  std::thread thread_;
};

// The relay's address for a database the harness made (`uri`, as
// PgServer::NewDatabase gives it): the harness's URI names the socket folder
// and port, which the relay speaks to.
std::string ThroughRelay(const std::string& uri, std::unique_ptr<PgRelay>& relay);

}  // namespace kestrin::test
