/*
 * A relay thread copies bytes between TCP clients on a loopback port and the server's Unix socket,
 * keeping one Pair of descriptors per connection. Watch also parses the client's bytes as protocol
 * messages and remembers prepared statements. When a Bind matches the test set by CutAnswerOnce,
 * the pair is marked, so the server's next answer is dropped and the pair is closed. swallowing_
 * leaves Loop polling only the listener. Only the relay thread touches pairs_; the cut test is
 * shared with callers under mutex_.
 */
#include "support/pg_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrin::test {
namespace {

// Reads four bytes as a big-endian number, the byte order of the protocol's lengths: bytes 00 00
// 01 02 give 258.
uint32_t Be32(const char* p) {
  return (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
         uint32_t(uint8_t(p[3]));
}

}  // namespace

// Bind and listen failures are reported as test failures, not thrown; the zero port in addr makes
// the kernel choose one.
PgRelay::PgRelay(std::string socket_path) : socket_path_(std::move(socket_path)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(listener_, 64), 0);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

PgRelay::~PgRelay() {
  // Loop sees stop_ within one 50 ms poll. The pairs are closed only after the join, once the
  // thread no longer touches them.
  stop_ = true;
  thread_.join();
  for (auto& c : pairs_) {
    ::close(c.client);
    ::close(c.server);
  }
  ::close(listener_);
}

void PgRelay::CutAnswerOnce(CutTest test, bool then_swallow) {
  std::lock_guard lock(mutex_);
  cut_test_ = std::move(test);
  swallow_after_cut_ = then_swallow;
}

bool PgRelay::Watch(Pair& c, const char* data, size_t n) {
  c.pending.append(data, n);
  bool cut = false;
  for (;;) {
    // Start-up packets are a 4-byte length that counts itself, then a 4-byte code, with no type
    // byte.
    if (!c.typed) {
      if (c.pending.size() < 8) break;
      const uint32_t len = Be32(c.pending.data()), code = Be32(c.pending.data() + 4);
      if (c.pending.size() < len) break;
      // SSL and GSS requests come before the start-up message proper.
      if (code != 80877103 && code != 80877104) c.typed = true;
      c.pending.erase(0, len);
      continue;
    }
    // Typed messages are one type byte plus a length that counts itself but not the type byte. A
    // length of 20 means 21 bytes in all, and the body is the 16 bytes from offset 5.
    if (c.pending.size() < 5) break;
    const uint32_t len = Be32(c.pending.data() + 1);
    if (c.pending.size() < len + 1) break;
    const char type = c.pending[0];
    const std::string body = c.pending.substr(5, len - 4);
    c.pending.erase(0, len + 1);
    if (type == 'P') {  // Parse: name, query
      const std::string name = body.c_str();
      c.statements[name] = body.c_str() + name.size() + 1;
    } else if (type == 'B') {  // Bind: portal, statement, formats, parameters
      const std::string portal = body.c_str();
      const std::string statement = body.c_str() + portal.size() + 1;
      size_t at = portal.size() + statement.size() + 2;
      if (at + 2 > body.size()) continue;
      const int formats = (uint8_t(body[at]) << 8) | uint8_t(body[at + 1]);
      at += 2 + 2 * static_cast<size_t>(formats);
      if (at + 2 > body.size()) continue;
      // Each parameter is a 32-bit length and its bytes; a NULL has length -1, so the plen > 0
      // check leaves first empty.
      const int params = (uint8_t(body[at]) << 8) | uint8_t(body[at + 1]);
      at += 2;
      std::string first;
      if (params > 0 && at + 4 <= body.size()) {
        const int32_t plen = static_cast<int32_t>(Be32(body.data() + at));
        if (plen > 0 && at + 4 + static_cast<size_t>(plen) <= body.size()) first = body.substr(at + 4, plen);
      }
      std::lock_guard lock(mutex_);
      // Clearing the test after its first match makes the cut happen once; the Bind itself still
      // goes on to the server.
      if (cut_test_ && cut_test_(c.statements[statement], first)) {
        cut_test_ = nullptr;
        cut = true;
      }
    }
  }
  return cut;
}

void PgRelay::Loop() {
  std::vector<size_t> closed;
  while (!stop_) {
    std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
    // While swallowing, bytes from either side wait in the kernel's buffers and go out first once
    // passing resumes.
    if (!swallowing_) {
      for (const auto& c : pairs_) {
        fds.push_back({c.client, POLLIN, 0});
        fds.push_back({c.server, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      Pair c;
      c.client = ::accept(listener_, nullptr, nullptr);
      c.server = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un un{};
      un.sun_family = AF_UNIX;
      std::snprintf(un.sun_path, sizeof un.sun_path, "%s", socket_path_.c_str());
      if (c.client >= 0 && ::connect(c.server, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0) {
        pairs_.push_back(std::move(c));
      } else {
        ::close(c.server);
        if (c.client >= 0) ::close(c.client);
      }
      continue;  // the pairs moved: poll again
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // fds holds the listener at 0 and then two entries per pair: for pair k, the client is at
      // 2k+1 and the server at 2k+2.
      Pair& c = pairs_[(i - 1) / 2];
      const bool from_client = i % 2 == 1;
      char buffer[16384];
      const ssize_t n = ::read(from_client ? c.client : c.server, buffer, sizeof buffer);
      // An end of file or an error on either side closes the whole pair.
      if (n <= 0) {
        closed.push_back((i - 1) / 2);
        continue;
      }
      // The answer is counted and dropped, and its pair is closed.
      if (!from_client && c.cutting) {
        // The server answered the picked statement: the client never
        // hears of it.
        ++cuts_;
        if (swallow_after_cut_) swallowing_ = true;
        closed.push_back((i - 1) / 2);
        continue;
      }
      if (from_client && Watch(c, buffer, static_cast<size_t>(n))) c.cutting = true;
      const int to = from_client ? c.server : c.client;
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t w = ::write(to, buffer + sent, static_cast<size_t>(n - sent));
        if (w <= 0) break;
        sent += w;
      }
    }
    // A side that closed closes its pair (in reverse, so indexes hold).
    std::sort(closed.begin(), closed.end());
    // Both sides of one pair can close in the same round, so duplicates are removed before
    // erasing.
    closed.erase(std::unique(closed.begin(), closed.end()), closed.end());
    for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
      ::close(pairs_[*it].client);
      ::close(pairs_[*it].server);
      pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    closed.clear();
  }
}

// The relay's address for a database the harness made: the harness's URI
// names the socket folder and port, which the relay speaks to.
std::string ThroughRelay(const std::string& uri, std::unique_ptr<PgRelay>& relay) {
  const size_t host = uri.find("host=") + 5, amp = uri.find("&port=");
  const std::string socket = uri.substr(host, amp - host) + "/.s.PGSQL." + uri.substr(amp + 6);
  const std::string dbname = uri.substr(uri.find("@/") + 2, uri.find('?') - uri.find("@/") - 2);
  relay = std::make_unique<PgRelay>(socket);
  return "postgresql://postgres@127.0.0.1:" + std::to_string(relay->port()) + "/" + dbname;
}

}  // namespace kestrin::test
