// Small RAII layer over the database: one connection, prepared statements with
// named parameters, transactions, and rows read by column name without regard
// to case, with the null readings the rest of the program relies on (null text
// reads "", null numbers read 0 unless the caller names another default, null
// booleans read false, and a stored -1 reads true). Two drivers sit below it:
// SQLite (a KS.db file, the default) and PostgreSQL over libpq (a server named
// by a postgresql:// connection string, pg_driver.cpp); where their SQL
// differs, the caller picks the statement with Database::Sql.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "storage/write_gate.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrin::storage {

class Database;
class PgConnection;
class PgStatement;
class StatementCache;

enum class Dialect { kSqlite, kPostgres };

// A prepared statement. Parameters are written ":name" in the SQL and bound
// by that name; values never enter SQL text.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool ok() const { return stmt_ != nullptr || pg_ != nullptr; }

  Statement& Bind(std::string_view name, std::string_view value);
  Statement& Bind(std::string_view name, const char* value) { return Bind(name, std::string_view(value)); }
  Statement& Bind(std::string_view name, const std::string& value) { return Bind(name, std::string_view(value)); }
  Statement& Bind(std::string_view name, int64_t value);
  Statement& Bind(std::string_view name, int value) { return Bind(name, static_cast<int64_t>(value)); }
  Statement& Bind(std::string_view name, bool value) { return Bind(name, static_cast<int64_t>(value ? 1 : 0)); }
  Statement& Bind(std::string_view name, double value);
  Statement& BindNull(std::string_view name);

  // Advances to the next row; false at the end or on error (see error()).
  bool Step();
  // Runs a statement that returns no rows; false on error.
  bool Exec();
  void Reset();

  int ColumnCount() const;
  std::string ColumnName(int index) const;
  // Index of a column by name, letter case ignored; -1 when absent.
  int ColumnIndex(std::string_view name) const;
  bool HasColumn(std::string_view name) const { return ColumnIndex(name) >= 0; }

  bool IsNull(std::string_view name) const;
  std::string Text(std::string_view name) const;
  int64_t Int(std::string_view name, int64_t if_null = 0) const;
  bool Bool(std::string_view name) const;
  double Real(std::string_view name, double if_null = 0.0) const;

  std::string Text(int index) const;
  int64_t Int(int index, int64_t if_null = 0) const;

  const std::string& error() const { return error_; }
  // SQLite's extended result code of the last failure; 0 when none.
  int error_code() const { return error_code_; }

 private:
  friend class Database;
  Statement(Database* db, sqlite3_stmt* stmt, std::string error,
            std::shared_ptr<StatementCache> cache = nullptr, std::string_view sql = {});
  Statement(Database* db, std::unique_ptr<PgStatement> pg);
  // Gives the SQLite statement back to its connection's cache (or
  // finalizes it).
  void Release();
  int ParamIndex(std::string_view name);
  void BindPg(std::string_view name, std::optional<std::string> value);
  // A value that could not be bound fails the statement's run.
  bool RefuseBinding();
  void NoteError(int rc);
  void NotePgFailure(const std::string& message, int code);
  // Before a write outside a transaction: this program's turn at writing the
  // file, held until the statement ends. False (error noted) when the wait
  // ran out.
  bool TakeWriteTurn();

  Database* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::unique_ptr<PgStatement> pg_;
  // The cache the statement returns to, with the text it is kept under.
  std::shared_ptr<StatementCache> cache_;
  std::string sql_;
  // The result's column names, read once per run of the statement: rows
  // are read by name, and asking SQLite for every name at every read was a
  // measurable part of a run.
  mutable std::vector<std::string> names_;
  bool first_row_ = true;
  bool bind_failed_ = false;
  std::string error_;
  int error_code_ = 0;
  WriteGate::Turn turn_;
};

// A connection belongs to one thread at a time. Nothing here locks our own
// state around the engine's calls (the statement cache, the last error,
// Changes(), LastInsertId(), the open transaction): the run thread, each
// worker, the window, the timetable check and the headless tick each use a
// connection of their own, or hand their work to the thread that owns one.
//
// The first thread that uses a connection after it was opened owns it;
// HandOver() lets another thread take it (the owner must be done with it).
// With the owner check on (OwnerCheck(): the test and sanitizer builds, or
// KESTRIN_CHECK_OWNER=1 in the environment), a use from any other thread
// stops the program at once with both threads named. is_server() and
// path() may be asked from any thread.
class Database {
 public:
  // kReadOnly opens without writing anything (no journal mode change), also
  // in a folder that cannot be written (a read-only mount); the others
  // refuse a file that cannot be written.
  enum class Mode { kReadWriteCreate, kReadWrite, kReadOnly };

  Database();
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens (and, in kReadWriteCreate, creates with mode 0600) the file, sets WAL
  // with synchronous=NORMAL (see MakeDurable) and checks that it really is a
  // database. On failure returns false and error() says why; a file that
  // SQLite could open for reading only fails the writing modes with
  // error_code() SQLITE_READONLY.
  //
  // A `path` that names a server (IsServerName) connects to it instead; the
  // connection string goes to libpq as it is (its password, if any, comes
  // from libpq's password file), and path() then holds it with any password
  // masked.
  bool Open(const std::string& path, Mode mode = Mode::kReadWriteCreate);
  // Another connection to what `other` is open on, in its mode but never
  // creating a file (closing a descriptor of the file would drop SQLite's
  // locks of every connection of this program), with its busy timeout. The
  // new connection is free: the first thread to use it owns it.
  bool OpenLike(const Database& other);
  void Close();
  // The one way a server connection that was lost (connection_lost)
  // connects again: in place, so statements the owner holds stay valid
  // objects (they fail until it is back), and the dialect never changes.
  // False, with the cause in error(), while the server cannot be reached.
  // Nothing to do on SQLite.
  bool ReconnectServer();
  // ReconnectServer without waiting, for a thread that must never wait on
  // the server (the window's): each call goes as far as it can at once.
  // kPending: call again later; kFailed: error() says why.
  enum class ReconnectStep { kPending, kDone, kFailed };
  ReconnectStep ReconnectServerStep();
  // The calling thread gives the connection up; the next thread to use it
  // owns it.
  void HandOver();
  static void SetOwnerCheck(bool on);
  static bool OwnerCheck();
  // How long a statement waits for another connection's write lock before it
  // fails (3 s after Open). Workers that share one file wait longer, and try
  // again more often than SQLite would.
  void SetBusyTimeout(int milliseconds);
  // On a server: how long a statement waits for the answer (30 s unless
  // set; 0: no bound) before the connection counts as lost, for the work
  // that legitimately runs longer (a schema upgrade, a copy).
  void SetStatementBound(int seconds);
  // On a server: while any connection of this program has found the server
  // lost and none has reached it again, this one sends nothing; its
  // statements fail at once ("与数据库服务器的连接已断开，正在重新连接") and
  // it counts as lost (connection_lost), to be connected again once the
  // server is back. For the window's connections, whose thread must not
  // wait out a statement's bound on a server known to be gone.
  void SetRefuseWhileServerLost(bool on);
  // A connection of this program found the server lost and none has
  // reached it since (false on SQLite).
  bool server_known_lost() const;
  bool is_open() const { return db_ != nullptr || pg_ != nullptr; }

  // "postgresql://…" or "postgres://…": a server, not a file.
  static bool IsServerName(std::string_view name);
  // Fixed by the name Open was given: a server stays a server (and its
  // statements stay in its dialect) while it cannot be reached.
  Dialect dialect() const { return server_ ? Dialect::kPostgres : Dialect::kSqlite; }
  bool is_server() const { return server_; }
  // The statement of this backend's dialect.
  std::string_view Sql(std::string_view sqlite, std::string_view postgres) const {
    return server_ ? postgres : sqlite;
  }

  Statement Prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  bool Execute(std::string_view sql);
  // Returns the first column of the first row, or nullopt.
  std::optional<int64_t> QueryInt(std::string_view sql);
  // The id the last insert gave its row (SQLite's rowid, PostgreSQL's id
  // sequence value).
  int64_t LastInsertId() const;
  int Changes() const;

  bool TableExists(std::string_view table);
  // Column names of a table as "select * from table" returns them; empty when
  // the table cannot be read.
  std::vector<std::string> Columns(std::string_view table);

  const std::string& error() const {
    CheckOwner();
    return error_;
  }
  // SQLite's extended result code of the last failure; 0 when none.
  int error_code() const {
    CheckOwner();
    return error_code_;
  }
  const std::string& path() const { return path_; }
  // The SQLite handle; null on a server.
  sqlite3* handle() const { return db_; }
  // True inside an open transaction (false once SQLite has rolled one back
  // on its own, as it may on a full disk).
  bool in_transaction() const;
  // A statement failed inside the open server transaction, which can then
  // only be rolled back (always false on SQLite).
  bool transaction_failed() const;
  // The server connection is gone (the server stopped or restarted, the
  // network dropped it): every statement fails until the database is opened
  // again. Told apart from a statement's own failure (a constraint, a
  // lock); always false on SQLite.
  bool connection_lost() const;
  bool read_only() const { return read_only_; }

  // Makes every commit of this connection so far survive a power cut; inside
  // a transaction, once its outermost commit is through (that commit fails
  // when the sync does). False, with the cause in error(), when the sync
  // failed.
  //
  // On a file the connections run WAL with synchronous=NORMAL: a commit is
  // appended to the log without a sync and reaches the disk at the next
  // checkpoint (the log is synced before it is copied back). A power cut
  // can lose the last commits, never corrupt the file: the log's frames
  // carry running checksums, so what survives is always a prefix of the
  // commits. (FULL would sync the log at every commit.) Most of a run's
  // commits may be lost that way, the work is then done again: claims,
  // stages, leases, queued links, failures before a post. The few that
  // stand between a post and a second one are made durable here before the
  // next network step: the in-doubt mark before a post, the posted mark,
  // the files-pending mark, and a claim that takes an article from another
  // holder (the fence that stops a stale holder). The sync is of the whole
  // log, so it carries every earlier commit with it.
  //
  // A server syncs every commit itself: nothing to do there.
  bool MakeDurable();

  // The time every lease, rest and plan start is compared with: on a
  // server the server's clock (this machine's, corrected by the difference
  // measured when the session began), so that machines whose clocks differ
  // agree on who holds what and when a host may be asked again; on SQLite
  // this machine's.
  std::chrono::system_clock::time_point Now() const { return std::chrono::system_clock::now() + clock_offset_; }
  std::chrono::milliseconds ClockOffset() const { return clock_offset_; }

 private:
  // Measures the server clock's difference from this machine's.
  void MeasureServerClock();
  friend class Statement;
  friend class Transaction;
  // Stops the program when the owner check is on and another thread owns
  // the connection; a free connection becomes the caller's.
  void CheckOwner() const {
    if (OwnerCheck()) CheckOwnerSlow();
  }
  void CheckOwnerSlow() const;
  void NoteError(int rc, const char* message);
  // Opens `name` (a path, or a file: URI with SQLITE_OPEN_URI) and checks
  // that it holds a database; false (closed, error noted) otherwise.
  bool OpenHandle(const std::string& name, int flags);
  bool OpenForReading(const std::string& path);
  bool OpenServer(const std::string& conninfo);
  // A new server session's settings: read-only when asked, the lock wait,
  // this machine's time zone.
  void SetUpServerSession();
  // Prepare, from and back to the cache when `cached`.
  Statement Prepare(std::string_view sql, bool cached);
  // Waits for this program's turn at writing the file (see write_gate.h);
  // false, with SQLite's "database is locked", when the busy timeout ran out.
  bool TakeWriteTurn(WriteGate::Turn& turn);
  sqlite3* db_ = nullptr;
  std::unique_ptr<PgConnection> pg_;
  // Prepared SQLite statements by their text, reset and ready: the same
  // few queries run for every article, and parsing them anew each time was
  // a good part of a run's processor time. Statements hold it too, so one
  // that outlives its connection finalizes itself.
  std::shared_ptr<StatementCache> cache_;
  // Shared by this program's writing connections to the same file.
  std::shared_ptr<WriteGate> gate_;
  int busy_timeout_ms_ = 0;
  // The name Open was given (a server's with its password, if it had one),
  // for OpenLike; path_ is the one shown.
  std::string open_name_;
  std::string path_;
  std::string error_;
  int error_code_ = 0;
  bool read_only_ = false;
  bool server_ = false;
  std::chrono::milliseconds clock_offset_{0};
  // Open transactions, the outermost first: the inner ones are savepoints.
  int transaction_depth_ = 0;
  bool refuse_while_lost_ = false;
  // MakeDurable was asked inside the open transaction: its commit syncs.
  bool durable_at_commit_ = false;
  // Syncs the write-ahead log to the disk.
  bool SyncLog();
  mutable std::atomic<std::thread::id> owner_{};
};

// Scoped transaction: commits on Commit(), rolls back if destroyed before.
// A transaction begun inside another one is a savepoint, on both engines:
// its rollback undoes its own statements and leaves the outer transaction
// usable (on a server too, where a failed statement would otherwise abort
// the outer one), and its commit keeps them for the outer one to commit.
class Transaction {
 public:
  explicit Transaction(Database& db, bool immediate = false);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  bool active() const { return active_; }
  bool Commit();
  void Rollback();

 private:
  Database& db_;
  bool active_ = false;
  int depth_ = 0;  // 0: the outermost; n: the savepoint "sp_n"
  WriteGate::Turn turn_;
};

// The cause of a failed write in the user's words ("磁盘已满", "数据库正被其他
// 程序使用", "数据库文件只读", ...) from SQLite's result code; empty for a
// failure without such a cause.
std::string FailureCause(int error_code);
// FailureCause and SQLite's own message, "cause：message" (or the message
// alone).
std::string DescribeFailure(int error_code, const std::string& message);
// True for the result codes of a lock held by another connection.
bool IsLockError(int error_code);

// The local date and time as the date columns hold it ('YYYY-MM-DD HH:MM:SS').
inline constexpr std::string_view kSqliteNow = "datetime('now','localtime')";
inline constexpr std::string_view kServerNow = "to_char(localtimestamp(0), 'YYYY-MM-DD HH24:MI:SS')";

// The failure of a statement that a connection refused to send because the
// program knows its server is lost (Database::SetRefuseWhileServerLost).
inline constexpr const char* kServerLostText = "与数据库服务器的连接已断开，正在重新连接";

// The program's test for a stop (a signal handler's flag): a statement
// waiting on a database server gives up when it answers true, as when its
// bound runs out, so that a stop is never held up by a server that hangs.
void SetServerWaitInterrupt(bool (*interrupted)());

// The connection string with any password replaced by "***": every line that
// names a server shows this form.
std::string MaskedDatabaseName(std::string_view name);
// The connection string gives libpq a password (password=, sslpassword=,
// the user information of a URI, however percent-encoded): such strings are
// refused, the password belongs in libpq's password file.
bool ConnectionCarriesPassword(std::string_view conninfo);
// libpq's other form, key=value words ("host=… port=…"): true when libpq
// reads the text so, or its first word is one of libpq's keywords. Such a
// text names no file, and may carry a password that no line should show.
bool IsKeywordConnectionString(std::string_view name);

// Letter-case-insensitive ASCII comparison used for column names.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace kestrin::storage
