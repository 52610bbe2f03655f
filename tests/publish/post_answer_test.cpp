// How the post judges the target's answer, and that an article reaches the
// target once whatever the answer: garbage, an error status, no answer, an
// answer too late, a connection that dies after the post went out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "post_fixture.h"

namespace kestrin::publish::testing {
namespace {

// One server answer and how Post must judge it; an empty red means no particular error line is
// checked.
struct AnswerCase {
  std::string name;
  int status;
  std::string answer;
  bool posted;
  std::string red;  // the red line of a failure
};

class PostAnswerTest : public PostTest, public ::testing::WithParamInterface<AnswerCase> {};

// Each case must send exactly one request, log the start line and the answer code, and log the
// completion line only on success.
TEST_P(PostAnswerTest, JudgesTheAnswerAndPostsOnce) {
  const AnswerCase& c = GetParam();
  server.Route("/post", test::Reply::Html(c.answer, c.status));
  EXPECT_EQ(Post(), c.posted);
  ASSERT_EQ(server.Requests("/post").size(), 1u);
  EXPECT_TRUE(Worked("执行：文章发布开始"));
  EXPECT_EQ(Worked("状态：文章发布完成"), c.posted);
  if (!c.red.empty()) {
    EXPECT_TRUE(Worked(c.red));
  }
  EXPECT_TRUE(Logged(run::Pane::kReturn, ">>发布返回代码："));
}

// Success answers are "1" alone or followed by text, "[OK]", a reply frame, and "1" between
// question marks; "0", "[yes]", "[no]", binary garbage, an empty 200 and any 500 all fail with the
// same line.
INSTANTIATE_TEST_SUITE_P(
    Interface, PostAnswerTest,
    ::testing::Values(AnswerCase{"One", 200, "1", true, ""}, AnswerCase{"OneAndText", 200, "1 发表成功", true, ""},
                      AnswerCase{"OkAnyCase", 200, "[OK]", true, ""},
                      AnswerCase{"ReplyFrame", 200, "[reply]tid=1[/reply]", true, ""},
                      AnswerCase{"FramedByQuestionMarks", 200, "??1??", true, ""},
                      AnswerCase{"Zero", 200, "0", false, "错误：未返回标准成功代码，发布失败"},
                      AnswerCase{"Yes", 200, "[yes]", false, "错误：未返回标准成功代码，发布失败"},
                      AnswerCase{"No", 200, "[no]", false, "错误：未返回标准成功代码，发布失败"},
                      AnswerCase{"Garbage", 200, "<html>\x01\xff\xfe garbage", false,
                                 "错误：未返回标准成功代码，发布失败"},
                      AnswerCase{"ServerError", 500, "<h1>Internal Server Error</h1>", false,
                                 "错误：未返回标准成功代码，发布失败"},
                      AnswerCase{"ServerErrorNoBody", 500, "", false, "错误：未返回标准成功代码，发布失败"},
                      AnswerCase{"Empty", 200, "", false, "错误：未返回标准成功代码，发布失败"}),
    [](const auto& info) { return info.param.name; });

// With a signature set, success depends only on the answer containing it; an answer without it
// fails with the signature error and hint 2.
TEST_F(PostTest, InterfaceModeWithSignatureAcceptsTheSignatureOnly) {
  file.post.postokcode = "发表成功";
  server.Route("/post", test::Reply::Html("<p>帖子发表成功</p>"));
  EXPECT_TRUE(Post());
  server.Route("/post", test::Reply::Html("<p>请先登录</p>"));
  EXPECT_FALSE(Post());
  EXPECT_TRUE(Worked("错误：返回代码未包含成功特征码，发布失败"));
  EXPECT_TRUE(Worked("提示：2.请检查发布规则-模拟发布中的发布成功特征码设置"));
}

// The request reaches the server, which closes without a reply; exactly one connection and no
// retry line show the post is not resent.
TEST_F(PostTest, NoAnswerAtAllIsAFailedPostSentOnce) {
  test::RawServer silent("");  // reads the request, closes without a byte
  ASSERT_TRUE(silent.running());
  file.post.URLpost = silent.Url("/post");
  EXPECT_FALSE(Post());
  EXPECT_EQ(silent.connections(), 1);
  EXPECT_TRUE(Worked("错误：发布过程出现异常，请检查网络连接"));
  EXPECT_TRUE(Worked("提示：3.请确认发布规则-基本设置中的发布网址填写正确，能正常访问"));
  EXPECT_FALSE(Worked("尝试重新访问"));
}

TEST_F(PostTest, AnswerPastTheTimeOutIsAFailedPostSentOnce) {
  settings.readtimeout = 1;
  test::Reply late = test::Reply::Html("1");
  late.delay = std::chrono::milliseconds(2500);
  server.Route("/post", late);
  EXPECT_FALSE(Post());
  EXPECT_TRUE(Worked("状态：HTTP响应超时"));
  EXPECT_TRUE(Worked("错误：发布过程出现异常，请检查网络连接"));
  // The extra wait gives any resent request time to reach the server before the count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));  // past the server's delay
  EXPECT_EQ(server.Requests("/post").size(), 1u);
}

// A stop requested 300 ms into a 1500 ms wait makes Post fail without writing the network error
// line.
TEST_F(PostTest, AStopDuringThePostWritesNoErrorLines) {
  test::Reply late = test::Reply::Html("1");
  late.delay = std::chrono::milliseconds(1500);
  server.Route("/post", late);
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state.RequestStop();
  });
  EXPECT_FALSE(Post());
  stopper.join();
  EXPECT_FALSE(Worked("错误：发布过程出现异常"));
  EXPECT_TRUE(state.StopRequested());
}

// A port with nothing listening on it.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Each refused attempt after the first writes one retry line, so settings.attempts of 3 gives 2
// lines.
TEST_F(PostTest, ARefusedConnectionIsTriedAgainWithinTheBudget) {
  file.post.URLpost = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/post";
  EXPECT_FALSE(Post());
  int retries = 0;
  for (const auto& line : PaneLines(run::Pane::kWork)) retries += line.find("尝试重新访问") != std::string::npos;
  EXPECT_EQ(retries, settings.attempts - 1);
  EXPECT_TRUE(Worked("错误：发布过程出现异常，请检查网络连接"));
}

// A target that keeps its connections alive: every request but a post is
// answered "0" on the same connection; a post is read and then the
// connection is closed without a byte of answer (as a server that acted on
// the post and died before answering).
class KeepAliveTarget {
 public:
  // Listens on a kernel-chosen loopback port; if bind or listen fails it returns with port_ 0 and
  // no acceptor thread.
  KeepAliveTarget() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // Setting stop_ first lets the acceptor and every Serve loop exit within one 20 ms poll; the
  // acceptor is joined before the lock is taken, so no thread can be added while they are joined.
  ~KeepAliveTarget() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int posts() const { return posts_.load(); }

 private:
  // The 20 ms poll timeout lets the loop notice stop_; each connection gets its own thread,
  // appended under the mutex.
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.emplace_back([this, c] { Serve(c); });
    }
  }
  // Buffers bytes until a whole request (headers plus Content-Length body) is present. For
  // example, headers ending at offset 100 with length 20 need 124 bytes. A non-post request is
  // answered and the loop checks the buffer again before reading more.
  void Serve(int c) {
    std::string in;
    char buffer[4096];
    while (!stop_) {
      std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        std::size_t at = in.find("Content-Length: ");
        // The header is matched only in this exact spelling; if it is missing, the request is
        // taken to have no body.
        if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
        if (in.size() >= end + 4 + length) {
          const bool post = in.compare(0, 10, "POST /post") == 0;
          in.erase(0, end + 4 + length);
          if (post) {
            ++posts_;
            break;
          }
          static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\n0";
          ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
          continue;
        }
      }
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 20) <= 0) continue;
      ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      // Zero or an error from recv means the client closed or failed, so the connection is
      // dropped.
      if (n <= 0) break;
      in.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because Serve threads increment it while the test thread reads it.
  std::atomic<int> posts_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

// The check request leaves a kept-alive connection open; the post reuses it, the server closes it
// unanswered, and Post must fail without sending the post a second time.
TEST_F(PostTest, APostIsNotRepeatedWhenAKeptAliveConnectionDies) {
  KeepAliveTarget target;
  file.post.URLchk = target.Url("/check?t=<%title%>");
  file.post.URLpost = target.Url("/post");
  ASSERT_TRUE(Check());  // leaves a kept-alive connection behind
  EXPECT_FALSE(Post());
  EXPECT_EQ(target.posts(), 1);
  EXPECT_TRUE(Worked("错误：发布过程出现异常，请检查网络连接"));
}

// ------------------------------------------------------------ login mode

TEST_F(PostTest, SimulatedLoginSendsTheRuleCookiesAndJudgesBySignature) {
  file.post.isloginpost = true;
  file.post.postcookies = "sid=abc; uid=7";
  file.post.postokcode = "发表成功";
  server.Route("/post", test::Reply::Html("<html>恭喜，发表成功！</html>"));
  EXPECT_TRUE(Post());
  EXPECT_EQ(server.Requests("/post").at(0).Header("Cookie"), "sid=abc; uid=7");

  server.Route("/post", test::Reply::Html("1"));  // an interface's success means nothing here
  EXPECT_FALSE(Post());
  EXPECT_TRUE(Worked("错误：返回代码未包含成功特征码，发布失败"));
  EXPECT_TRUE(Worked("提示：1.如果是使用接口发布，请检查是否错误的开启了发布规则-模拟发布功能"));
}

// Cookies set by an earlier GET are kept by the client and sent with a login post that has no rule
// cookies; with no signature set, only an empty answer counts as success.
TEST_F(PostTest, SimulatedLoginWithoutCookiesUsesTheJar) {
  test::Reply login = test::Reply::Html("ok");
  login.headers = {{"Set-Cookie", "session=jar123; Path=/"}};
  server.Route("/login", login);
  std::string body;
  ASSERT_TRUE(client->HttpGet(server.Url("/login"), "", "", false, false, body));

  file.post.isloginpost = true;
  server.Route("/post", test::Reply::Html(""));
  EXPECT_TRUE(Post());  // no signature: an empty answer is success
  EXPECT_NE(server.Requests("/post").at(0).Header("Cookie").find("session=jar123"), std::string::npos);

  server.Route("/post", test::Reply::Html("出错了"));
  EXPECT_FALSE(Post());
  EXPECT_TRUE(Worked("错误：返回代码非空值，与成功特征码不符，发布失败"));
}

}  // namespace
}  // namespace kestrin::publish::testing
