/*
 * Helps wait out a database server that dropped its connections. ReconnectDelay gives the growing
 * wait and ShortCause shortens the error text. ReopenLostServer blocks in a loop of wait and try.
 * LostServerWatch::Poll does the same work over several connections without blocking, as a small
 * state machine advanced by each call with the current time.
 */
#include "run/reconnect.h"

#include <algorithm>

#include "storage/database.h"

namespace kestrin::run {

std::chrono::seconds ReconnectDelay(int attempt) {
  if (attempt >= 5) return std::chrono::seconds(30);
  // Example: attempt 3 gives 1 << 3 = 8 s. A negative attempt is clamped to 0, giving 1 s.
  return std::chrono::seconds(1 << std::max(0, attempt));
}

std::string ShortCause(std::string_view message) {
  std::string out;
  bool space = false;
  for (char c : message) {
    // Leading whitespace and newlines are skipped; the text ends at the first newline after some
    // text. Runs of blanks become one space, so "  server closed\n more" gives "server closed".
    if (c == '\n' && !out.empty()) break;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  // An empty or all-blank message gets a fixed default text.
  if (out.empty()) out = "连接已断开";
  return out;
}

namespace {

// A try to connect that failed, and when the next is.
std::string FailedTryLine(const std::string& shown, const std::string& error, std::chrono::seconds delay) {
  return "错误：无法连接数据库服务器 " + shown + "（" + ShortCause(error) + "），" + std::to_string(delay.count()) +
         "秒后重试";
}

}  // namespace

bool ReopenLostServer(storage::Database& db, std::string_view cause,
                      const std::function<void(const std::string&, Colour)>& line,
                      const std::function<bool(std::chrono::milliseconds)>& wait) {
  const std::string shown = db.path();
  std::chrono::seconds delay = ReconnectDelay(0);
  line("错误：与数据库服务器 " + shown + " 的连接已断开（" + ShortCause(cause) +
           "），暂停领取工作，" + std::to_string(delay.count()) + "秒后重新连接",
       Colour::kRed);
  // The loop has no bound; it ends only when wait reports a stop or a reconnect succeeds. After
  // failed attempt n, the next wait is ReconnectDelay(n).
  for (int attempt = 1;; ++attempt) {
    if (wait(delay)) {
      line("提示：等待数据库服务器时运行已停止", Colour::kGrey);
      return false;
    }
    if (db.ReconnectServer()) {
      line("提示：已重新连接数据库服务器 " + shown + "，继续工作", Colour::kGreen);
      return true;
    }
    delay = ReconnectDelay(attempt);
    line(FailedTryLine(shown, db.error(), delay), Colour::kRed);
  }
}

bool LostServerWatch::Poll(std::chrono::steady_clock::time_point now) {
  // Only server connections are considered; any other connection never counts as lost.
  auto lost = [](const storage::Database* db) { return db->is_server() && db->connection_lost(); };
  if (connections_.empty()) return false;
  if (!waiting_) {
    auto first = std::find_if(connections_.begin(), connections_.end(), lost);
    if (first == connections_.end()) return false;
    // The call that notices the loss only logs it and schedules the first try, 1 s later.
    waiting_ = true;
    attempt_ = 0;
    const std::chrono::seconds delay = ReconnectDelay(0);
    next_try_ = now + delay;
    line_("错误：与数据库服务器 " + (*first)->path() + " 的连接已断开（" + ShortCause((*first)->error()) + "），" +
              std::to_string(delay.count()) + "秒后重新连接",
          Colour::kRed);
    return false;
  }
  if (now < next_try_) return false;
  // Each try goes as far as the network lets it at once and is asked again
  // on the next tick: the window's thread never waits for the server.
  for (storage::Database* db : connections_) {
    if (!lost(db)) continue;
    const storage::Database::ReconnectStep step = db->ReconnectServerStep();
    // A kPending result keeps waiting set and next_try_ in the past, so the next Poll steps the
    // same connection again at once.
    if (step == storage::Database::ReconnectStep::kDone) continue;
    if (step == storage::Database::ReconnectStep::kPending) return false;
    // On a failure, the connections after this one also wait for the new delay.
    const std::chrono::seconds delay = ReconnectDelay(++attempt_);
    next_try_ = now + delay;
    line_(FailedTryLine(db->path(), db->error(), delay), Colour::kRed);
    return false;
  }
  // Reached only when no lost server connection remains, checking them in order.
  waiting_ = false;
  line_("提示：已重新连接数据库服务器 " + connections_.front()->path(), Colour::kGreen);
  return true;
}

}  // namespace kestrin::run
