// Waiting for a database server that went away. A connection the server
// dropped (it stopped, restarted or crashed; the network failed) is
// connected again in place by its owner's thread, after a growing delay,
// until the server answers or work stops, with a line for each try. Nothing
// is written while it waits, so no fault of the server becomes an outcome of
// an article.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "run/log_sink.h"

namespace kestrin::storage {
class Database;
}

namespace kestrin::run {

// The delay before the try numbered `attempt` (0 first): 1, 2, 4, 8, 16,
// then 30 seconds.
std::chrono::seconds ReconnectDelay(int attempt);

// The first line of a libpq message, its whitespace collapsed ("server
// closed the connection unexpectedly", "terminating connection due to
// administrator command").
std::string ShortCause(std::string_view message);

// Connects `db` again in place (Database::ReconnectServer) after each
// delay, until it is back (true) or `wait` answers that work stops (false). `cause` is the failure that told the connection was lost.
// `line` receives each line: the loss and what happens next, each failed
// try with its cause and the next delay, and the return. `wait(d)` waits up
// to d and answers true when work stops.
bool ReopenLostServer(storage::Database& db, std::string_view cause,
                      const std::function<void(const std::string&, Colour)>& line,
                      const std::function<bool(std::chrono::milliseconds)>& wait);

// Waiting for the server without ever blocking for a whole try (the
// window's reader, which must stay free to stop): Poll, called often,
// notices a lost connection (one line), connects the lost ones again in
// place after the same growing delays (a line for each failed try), and
// says when they are back.
class LostServerWatch {
 public:
  using Line = std::function<void(const std::string&, Colour)>;
  LostServerWatch(std::vector<storage::Database*> connections, Line line)
      : connections_(std::move(connections)), line_(std::move(line)) {}
  // True on the call that brought the connections back: the caller reads
  // what it shows again.
  bool Poll(std::chrono::steady_clock::time_point now);
  bool waiting() const { return waiting_; }

 private:
  std::vector<storage::Database*> connections_;
  Line line_;
  bool waiting_ = false;
  int attempt_ = 0;
  std::chrono::steady_clock::time_point next_try_{};
};

}  // namespace kestrin::run
