#include "cli/work_log_table.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "run/log_sink.h"
#include "storage/console_store.h"
#include "storage/database.h"

namespace kestrin::cli {

struct WorkLogTable::Impl {
  run::LogSink& sink;
  std::string database;
  std::string host;
  int listener = 0;
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<storage::WorkLogLine> pending;
  bool stop = false;
  std::thread thread;

  Impl(run::LogSink& s, std::string db) : sink(s), database(std::move(db)) {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    host = std::string(name) + "/" + std::to_string(getpid());
  }

  void Loop() {
    storage::Database db;
    bool told = false;
    for (;;) {
      std::vector<storage::WorkLogLine> batch;
      bool stopping = false;
      {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, std::chrono::seconds(1), [this] { return stop || pending.size() >= 100; });
        batch.swap(pending);
        stopping = stop;
        if (batch.empty() && stop) return;
      }
      if (batch.empty()) continue;
      if (!db.is_open() || db.connection_lost()) {
        // A program that is ending does not wait for a server that went away
        // under it: these lines are in the day's file already. (A first
        // connection is still tried: the lines held so far go out.)
        if (stopping && db.is_open()) return;
        db.Close();
        db.Open(database, storage::Database::Mode::kReadWrite);
      }
      if (!storage::AppendWorkLog(db, host, batch) && !told) {
        // Said once: the lines still reach the day's file.
        told = true;
        sink.Write(run::Pane::kWork, "警告：无法把工作日志写入数据库服务器：" + db.error(), run::Colour::kRed);
      }
      {
        std::lock_guard lock(mutex);
        if (stop && pending.empty()) return;
      }
    }
  }
};

WorkLogTable::WorkLogTable(run::LogSink& sink, const std::string& database)
    : impl_(std::make_unique<Impl>(sink, database)) {
  Impl* m = impl_.get();
  m->listener = sink.AddListener([m](const run::LogLine& line) {
    if (line.clear || line.pane != run::Pane::kWork) return;
    // The table's own failure line is not written back to it.
    if (line.text.starts_with("警告：无法把工作日志写入数据库服务器")) return;
    std::lock_guard lock(m->mutex);
    if (m->pending.size() < 10000) m->pending.push_back({0, "", "", static_cast<int>(line.colour), line.text});
    if (m->pending.size() >= 100) m->wake.notify_one();
  });
  m->thread = std::thread([m] { m->Loop(); });
}

WorkLogTable::~WorkLogTable() {
  impl_->sink.RemoveListener(impl_->listener);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->wake.notify_one();
  impl_->thread.join();
}

}  // namespace kestrin::cli
