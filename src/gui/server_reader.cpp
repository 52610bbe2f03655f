#include "gui/server_reader.h"

#include <pthread.h>

#include <chrono>
#include <utility>

namespace kestrin::gui {

ServerReader::ServerReader(std::string database, bool read_only, run::LostServerWatch::Line line,
                           std::function<void()> back)
    : database_(std::move(database)), read_only_(read_only), line_(std::move(line)), back_(std::move(back)) {
  thread_ = std::thread([this] { Loop(); });
}

ServerReader::~ServerReader() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  thread_.join();
}

void ServerReader::Post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

bool ServerReader::Idle() const {
  std::lock_guard lock(mutex_);
  return jobs_.empty() && !running_;
}

bool ServerReader::WaitForServer() {
  run::LostServerWatch watch({&db_}, line_);
  for (;;) {
    if (watch.Poll(std::chrono::steady_clock::now())) return true;
    // Each try goes as far as the network lets it at once; it is asked
    // again a little later, so that a stop is seen between.
    std::unique_lock lock(mutex_);
    if (cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return quit_; })) return false;
  }
}

void ServerReader::Loop() {
  pthread_setname_np(pthread_self(), "kestrin-reads");
  Serve();
  db_.Close();  // on the thread that owns it
}

void ServerReader::Serve() {
  // The connection is this thread's alone. A failed first connect leaves it
  // lost, and the wait below connects it.
  db_.SetRefuseWhileServerLost(true);
  db_.Open(database_, read_only_ ? storage::Database::Mode::kReadOnly : storage::Database::Mode::kReadWrite);
  db_.SetStatementBound(kStatementBound);
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_heard = Clock::now();
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // Waking now and then even while the window posts nothing: see below.
      cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return quit_ || !jobs_.empty(); });
      if (quit_) return;
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
      }
    }
    if (!job && !db_.connection_lost()) {
      // A server another connection found lost: this connection refuses
      // its statements too, and the wait below, with its lines, is here.
      // A server that went silent while the window read nothing is found
      // by asking it now and then, before a click meets it.
      if (db_.server_known_lost() || Clock::now() - last_heard >= kQuietProbe) {
        db_.Execute("select 1");
        last_heard = Clock::now();
      }
    }
    if (db_.connection_lost()) {
      if (!WaitForServer()) return;
      if (back_) back_();
    }
    if (job) {
      job(db_);
      last_heard = Clock::now();
      if (db_.connection_lost()) {
        // The job read nothing; the window asks again once the server is
        // back (`back`).
        if (!WaitForServer()) return;
        if (back_) back_();
      }
    }
    std::lock_guard lock(mutex_);
    running_ = false;
  }
}

}  // namespace kestrin::gui
