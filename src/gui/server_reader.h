// The window's reads on a database server, off the window's thread. A
// server can stop answering without closing anything (a partition, a hung
// host): a statement then waits out its bound, and a connect try its
// timeout. The window must answer clicks meanwhile, so what it reads on its
// timer and after each step (the grid's rows, the timetable check's
// questions, the demo's end) runs here, on a thread with a connection of its
// own, and the results go back to the window's thread, which only applies
// them.
//
// This thread is also the one that waits for a lost server: when its
// connection finds the server gone (or another connection of the program
// did, see Database::SetRefuseWhileServerLost), it writes the loss line,
// tries again after growing delays with a line for each failed try
// (run::LostServerWatch), and says when the server is back. Jobs posted in
// the meantime run after that.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "run/reconnect.h"
#include "storage/database.h"

namespace kestrin::gui {

class ServerReader {
 public:
  using Job = std::function<void(storage::Database&)>;
  // `database`: the server's connection string, connected to on the
  // reader's thread (`read_only`: in that mode). `line` receives the loss,
  // retry and return lines; `back` is called when the server answers again.
  // Both are called on the reader's thread.
  ServerReader(std::string database, bool read_only, run::LostServerWatch::Line line, std::function<void()> back);
  ~ServerReader();  // finishes the running job (within its bound), drops the rest, joins
  ServerReader(const ServerReader&) = delete;
  ServerReader& operator=(const ServerReader&) = delete;

  // Runs `job` on the reader's thread with its connection.
  void Post(Job job);
  // No job runs or waits (the window posts its periodic reads only then, so
  // that a silent server does not pile them up).
  bool Idle() const;

  // A statement on the server that is answered within this bound (seconds)
  // or the connection counts as lost: the reads are short, and the window
  // shows the loss this much after the server went silent.
  static constexpr int kStatementBound = 10;
  // With nothing to read for this long, the reader asks the server whether
  // it is there (a connection left idle does not notice a silent server).
  static constexpr std::chrono::seconds kQuietProbe{2};

 private:
  void Loop();
  // Runs the jobs until the reader stops.
  void Serve();
  // Waits for the lost server (lines, tries) until it is back or the reader
  // stops; true when back.
  bool WaitForServer();

  std::string database_;
  bool read_only_ = false;
  storage::Database db_;
  run::LostServerWatch::Line line_;
  std::function<void()> back_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool running_ = false;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace kestrin::gui
