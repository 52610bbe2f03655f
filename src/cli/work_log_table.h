// On a database server, the work log's lines also go to a bounded table, so
// that the console of any machine shows every machine's last lines. A thread
// of its own writes them in batches over a connection of its own: the run
// never waits for the server to log a line.
#pragma once

#include <memory>
#include <string>

namespace kestrin::run {
class LogSink;
}

namespace kestrin::cli {

class WorkLogTable {
 public:
  // `database` names the server; lines of the work pane of `sink` go there
  // as "host/pid". A connection that fails is said once on the sink.
  WorkLogTable(run::LogSink& sink, const std::string& database);
  ~WorkLogTable();
  WorkLogTable(const WorkLogTable&) = delete;
  WorkLogTable& operator=(const WorkLogTable&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrin::cli
