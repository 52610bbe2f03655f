// How the HTTP client waits and keeps connections: a stop ends every waiting
// transfer at once, and a post is never sent twice however the server
// treats kept-alive connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net_fixture.h"

namespace kestrin::net::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Reply;

// Several clients (as several workers have) wait on one run state, two for
// the server's answer and two for a slot of its host; one stop ends every
// wait within 100 ms of being asked for, though the server would answer
// only after 10 s.
TEST_F(NetTest, StopEndsEveryLongWaitWithin100ms) {
  Reply r = Reply::Html("late");
  r.delay = 10s;
  server.Route("/slow", r);
  constexpr int kClients = 4;
  settings.hostlimit = 2;
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<HttpClient>(settings, state, log, dir.File("cookies.txt")));
  std::vector<Clock::time_point> ended(kClients);
  std::vector<int> results(kClients, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      std::string body;
      results[i] = clients[i]->HttpGet(server.Url("/slow"), "", "", false, false, body) ? 1 : 0;
      ended[i] = Clock::now();
    });
  }
  // Two requests are on the server, the other two wait for their host.
  const Clock::time_point limit = Clock::now() + 5s;
  while (server.RequestsInFlight() < 2 && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.RequestsInFlight(), 2);
  std::this_thread::sleep_for(200ms);
  const Clock::time_point stop = Clock::now();
  state.RequestStop();
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i], 0);
    EXPECT_LT(ended[i] - stop, 100ms);
    EXPECT_EQ(clients[i]->LastEnd(), HttpEnd::kStopped);
  }
  // A client gone from the run state leaves no waker behind: a later stop
  // reaches only the clients still there.
  clients.clear();
  state.ClearStop();
  state.RequestStop();
}

// A stop asked for just before a transfer goes to sleep is not lost: the
// wake-up waits in the poll, and a transfer never sleeps through a stop.
TEST_F(NetTest, StopJustBeforeTheWaitStillEndsIt) {
  Reply r = Reply::Html("late");
  r.delay = 10s;
  server.Route("/slow", r);
  for (int round = 0; round < 20; ++round) {
    state.ClearStop();
    std::thread stopper([this, round] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 500));
      state.RequestStop();
    });
    std::string body;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(Get("/slow", body));
    stopper.join();
    EXPECT_LT(Clock::now() - start, 500ms) << "round " << round;
  }
}

// Pages, checks and posts share one kept connection. A post that must
// arrive at most once takes it only when it was used a moment ago: a
// connection idle for seconds may be one the server is closing, and the post
// would then end in doubt (libcurl is not allowed to send it again).
TEST_F(NetTest, APostTakesAKeptConnectionOnlyWhenItWasJustUsed) {
  server.Route("/page", Reply::Html("p"));
  server.Route("/check", Reply::Html("none"));
  server.Route("/post", Reply::Html("ok"));
  std::string body, answer;
  ASSERT_TRUE(Get("/page", body));
  ASSERT_TRUE(client->HttpPost(server.Url("/check"), "", "title=a", false, answer, true));
  ASSERT_TRUE(client->HttpPost(server.Url("/post"), "", "title=a", false, answer));
  ASSERT_TRUE(Get("/page", body));
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  ASSERT_TRUE(client->HttpPost(server.Url("/post"), "", "title=b", false, answer));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  for (int i : {1, 2, 3}) EXPECT_EQ(requests[i].remotePort, requests[0].remotePort) << i;
  EXPECT_NE(requests[4].remotePort, requests[0].remotePort);
  EXPECT_EQ(requests[2].Form()["title"], "a");
  EXPECT_EQ(requests[4].Form()["title"], "b");
}

// A loopback HTTP/1.1 server that treats kept-alive connections as badly as
// a real one may: after reading a request it answers and keeps the
// connection, answers and closes it, answers and closes it a moment later
// while idle, or closes it without any answer (having acted on the request).
// It counts the titles of the posts it read.
class ClosingServer {
 public:
  explicit ClosingServer(unsigned seed) : random_(seed) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ClosingServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(connections_);
    }
    for (std::thread& t : left) t.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool running() const { return fd_ >= 0; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::map<std::string, int> Titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
  }
  int Connections() const { return accepted_.load(); }
  int Requests() const { return requests_.load(); }

 private:
  enum class Act { kKeep, kClose, kCloseIdle, kDrop };

  void Accept() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, c] { Serve(c); });
    }
  }

  // Reads until `buffer` holds a whole request; false when the peer closed
  // or the server stops.
  bool ReadRequest(int c, std::string& buffer, std::string& head, std::string& body) {
    while (true) {
      const std::size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = buffer.substr(0, end);
        std::size_t length = 0;
        const std::size_t at = head.find("Content-Length: ");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
        if (buffer.size() >= end + 4 + length) {
          body = buffer.substr(end + 4, length);
          buffer.erase(0, end + 4 + length);
          return true;
        }
      }
      pollfd p{c, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (stopping_) return false;
      if (ready <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void Serve(int c) {
    std::string buffer, head, body;
    while (ReadRequest(c, buffer, head, body)) {
      ++requests_;
      Act act;
      int idleMicros;
      {
        std::lock_guard lock(mutex_);
        if (head.rfind("POST ", 0) == 0) ++titles_[body];
        act = static_cast<Act>(std::uniform_int_distribution<int>(0, 3)(random_));
        idleMicros = std::uniform_int_distribution<int>(0, 2000)(random_);
      }
      if (act == Act::kDrop) break;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n" +
                                 std::string(act == Act::kClose ? "Connection: close\r\n" : "") + "\r\nok";
      if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) break;
      if (act == Act::kClose) break;
      if (act == Act::kCloseIdle) {
        // Closes while the client may be sending its next request on it.
        std::this_thread::sleep_for(std::chrono::microseconds(idleMicros));
        break;
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::mt19937 random_;
  std::map<std::string, int> titles_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Pages and posts go to one host in turn, as a step does, all on kept-alive
// connections, so the next request often finds a connection the server is
// closing. libcurl sends a request again by itself when a reused connection
// ends before any answer; a post must never be among them. Each title
// reaches the server at most once; a post that succeeded arrived; a post
// that failed says it may have been sent (the step then marks it in doubt).
TEST_F(NetTest, PostIsNeverSentTwiceWhenTheServerClosesKeptConnections) {
  ClosingServer closing(48);
  ASSERT_TRUE(closing.running());
  constexpr int kRounds = 300;
  int posted = 0, failed = 0, pages = 0;
  std::vector<std::string> succeeded;
  for (int i = 0; i < kRounds; ++i) {
    std::string page, answer;
    if (client->HttpGet(closing.Url("/list"), "", "", false, false, page)) ++pages;
    const std::string title = "title=T" + std::to_string(i);
    if (client->HttpPost(closing.Url("/post"), "", title, false, answer)) {
      ++posted;
      succeeded.push_back(title);
    } else {
      ++failed;
      EXPECT_TRUE(client->LastRequestSent()) << title;
    }
  }
  const std::map<std::string, int> titles = closing.Titles();
  for (const auto& [title, count] : titles) EXPECT_EQ(count, 1) << title;
  for (const std::string& title : succeeded) EXPECT_EQ(titles.count(title), 1u) << title;
  // The server did close connections under the client in every way.
  EXPECT_GT(posted, 0);
  EXPECT_GT(failed, 0);
  EXPECT_GT(pages, kRounds / 2);
  // Pages did reuse connections (fewer connections than requests).
  EXPECT_LT(closing.Connections(), closing.Requests());
}

}  // namespace
}  // namespace kestrin::net::testing
