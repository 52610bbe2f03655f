// The PostgreSQL driver under Database and Statement: one libpq connection,
// statements written with ":name" parameters sent as $n text parameters
// (type left to the server), results read in text format. A statement text
// run a second time on the connection is prepared on the server and kept
// there (parsed and planned once) for the connection's life. Internal to
// src/storage; libpq's own header stays in pg_driver.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct pg_result;  // libpq's PGresult

namespace kestrin::storage {

// The libpq connection string with any password replaced by "***", for
// every line that names the server.
std::string MaskConnectionPassword(std::string_view conninfo);

// ":name" parameters as $1, $2, … (the same name the same number), skipping
// string literals, "::" casts and comments; quoted identifiers lower-cased,
// as SQLite compares identifiers without regard to case while PostgreSQL
// folds only the unquoted ones. `names` receives the names in number order.
std::string TranslateParameters(std::string_view sql, std::vector<std::string>* names);

// What the program knows of each server, by connection string: a connection
// found it lost (the session ended, or a statement waited out its bound),
// and none has reached it since. Any thread.
void NoteServerLost(const std::string& conninfo);
void NoteServerReached(const std::string& conninfo);
bool ServerKnownLost(const std::string& conninfo);

struct PgFailure {
  std::string message;
  int code = 0;  // the SQLite result code of the same kind (see database.cpp)
};

class PgConnection;

class PgStatement {
 public:
  PgStatement(PgConnection* conn, std::string sql, std::vector<std::string> names);
  ~PgStatement();

  // 1-based number of a parameter, 0 when the statement has none of the name.
  int ParamNumber(std::string_view name) const;
  void Bind(int number, std::optional<std::string> value);
  void ClearBindings();

  // Runs the statement when it has not run since its last bind or reset,
  // then moves to the next row; false at the end or on failure.
  bool Step(PgFailure* failure);
  bool Exec(PgFailure* failure);
  void Reset();

  int ColumnCount();
  std::string ColumnName(int index);
  bool IsNull(int index) const;
  std::string_view Value(int index) const;

 private:
  bool Run(PgFailure* failure);
  void Clear();

  PgConnection* conn_;
  std::string sql_;
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> values_;
  void* result_ = nullptr;       // PGresult of the last run or description
  bool described_only_ = false;  // result_ holds only the column description
  int row_ = -1;
  int rows_ = 0;
  bool done_ = false;
};

class PgConnection {
 public:
  PgConnection();
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  bool Connect(const std::string& conninfo, PgFailure* failure);
  // Connects again with the last Connect's string, in this same object (so
  // that statements other threads still hold stay valid): a new session,
  // with none of the old one's prepared statements.
  bool Reconnect(PgFailure* failure);
  // The same without waiting: each call takes the connection as far as the
  // network lets it at once (for a thread that must not wait, the window's).
  enum class Step { kPending, kDone, kFailed };
  Step ReconnectStep(PgFailure* failure);
  // The string a first ReconnectStep connects with, when Connect never ran.
  void SetConnectionString(std::string conninfo) {
    std::lock_guard lock(mutex_);
    conninfo_ = std::move(conninfo);
  }
  // Runs statements without parameters (several separated by ';').
  bool Execute(std::string_view sql, PgFailure* failure);
  std::unique_ptr<PgStatement> Prepare(std::string_view sql);

  bool InTransaction() const;
  // A statement failed inside the open transaction: it can only roll back.
  bool TransactionFailed() const;
  bool Connected() const;
  // The connection is gone (closed by the server or the network, or a
  // failure said so, or a Reconnect that failed): it cannot be used again.
  bool Lost() const {
    std::lock_guard lock(mutex_);
    return lost_ || !Connected();
  }
  int64_t LastInsertId();
  // How long a statement may wait for the server's answer (0: no bound)
  // before the connection counts as lost.
  void SetStatementBound(int seconds) {
    std::lock_guard lock(mutex_);
    statement_bound_seconds_ = seconds;
  }
  int changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  // A connection that must not wait on a server known to be lost sends
  // nothing while it is (its statements fail at once with kServerLostText
  // and the connection counts as lost).
  void SetRefuseWhileServerLost(bool on) {
    std::lock_guard lock(mutex_);
    refuse_while_lost_ = on;
  }
  bool ServerLost() const {
    std::lock_guard lock(mutex_);
    return ServerKnownLost(conninfo_);
  }

 private:
  friend class PgStatement;
  void NoteChanges(const void* result);
  // After a connect: the session's settings, or the failure (conn_ closed).
  bool Established(PgFailure* failure);
  // Waits for the answer to what was sent (`sent`: libpq took it) within
  // the statement bound, watching the program's stop; the last result, or
  // null with `failure` set when the wait gave up (the connection is then
  // lost) or nothing could be sent.
  ::pg_result* Await(bool sent, PgFailure* failure);
  PgFailure FailureOf(const void* result);
  // The name of the server's prepared statement for `sql` in `name` (empty:
  // send it unnamed, parsed and planned for this run only). False, with the
  // server's answer, when preparing it failed.
  bool PreparedName(const std::string& sql, std::string* name, PgFailure* failure);
  // A statement that changes tables: the prepared ones are dropped before
  // the next run, as a prepared "select *" must not change its columns.
  void NoteSchemaChange(std::string_view sql);
  void Forget(const std::string& sql);
  // The session is over; the program knows its server is lost.
  void MarkLost();
  // True (failure set, connection lost) when this connection refuses to
  // send because its server is known lost.
  bool RefuseWhileServerLost(PgFailure* failure);

  void* conn_ = nullptr;  // PGconn
  // libpq allows one caller at a time on a connection. A front's tick and
  // its run thread may both reach one (as SQLite's serialized connections
  // allow): every use of the connection and of the state kept with it
  // holds this lock, as SQLite's own mutex does for each call.
  mutable std::recursive_mutex mutex_;
  std::string conninfo_;  // the last Connect's
  int changes_ = 0;
  bool lost_ = false;
  bool refuse_while_lost_ = false;
  int statement_bound_seconds_ = 30;
  void* pending_ = nullptr;  // a ReconnectStep under way (PGconn)
  bool pending_read_ = false;
  std::chrono::steady_clock::time_point pending_deadline_{};
  // Statement text -> its prepared name ("" while it has run only once).
  std::unordered_map<std::string, std::string> prepared_;
  int prepared_count_ = 0;
  int next_name_ = 0;
  bool prepared_stale_ = false;
};

}  // namespace kestrin::storage
