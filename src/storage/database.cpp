#include "storage/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "storage/pg_driver.h"

namespace kestrin::storage {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string FailureCause(int error_code) {
  switch (error_code & 0xff) {
    case SQLITE_FULL: return "磁盘已满";
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "数据库正被其他程序使用";
    case SQLITE_READONLY: return "数据库文件只读";
    case SQLITE_IOERR: return "磁盘读写错误";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return "数据库文件已损坏";
    case SQLITE_CANTOPEN: return "无法打开数据库文件";
    case SQLITE_PERM: return "没有写入权限";
    default: return {};
  }
}

std::string DescribeFailure(int error_code, const std::string& message) {
  std::string cause = FailureCause(error_code);
  if (cause.empty()) return message;
  if (message.empty()) return cause;
  return cause + "：" + message;
}

std::string MaskedDatabaseName(std::string_view name) { return MaskConnectionPassword(name); }

bool IsLockError(int error_code) {
  return (error_code & 0xff) == SQLITE_BUSY || (error_code & 0xff) == SQLITE_LOCKED;
}

// --------------------------------------------------------------- ownership

namespace {

bool OwnerCheckFromEnvironment() {
#ifdef KESTRIN_OWNER_CHECK_DEFAULT
  return true;
#else
  const char* on = std::getenv("KESTRIN_CHECK_OWNER");
  return on && *on && std::strcmp(on, "0") != 0;
#endif
}

std::atomic<bool>& OwnerCheckFlag() {
  static std::atomic<bool> on{OwnerCheckFromEnvironment()};
  return on;
}

std::string ThreadText(std::thread::id id) {
  std::ostringstream out;
  out << id;
  return out.str();
}

}  // namespace

void Database::SetOwnerCheck(bool on) { OwnerCheckFlag().store(on); }
bool Database::OwnerCheck() { return OwnerCheckFlag().load(std::memory_order_relaxed); }

void Database::CheckOwnerSlow() const {
  const std::thread::id me = std::this_thread::get_id();
  std::thread::id owner{};
  if (owner_.compare_exchange_strong(owner, me) || owner == me) return;
  char name[32] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  // Two threads on one connection corrupt its statement cache and mix up
  // its last error: stop here, where both are known, not at the crash.
  std::fprintf(stderr,
               "kestrin: database connection %s belongs to thread %s but is used from thread %s (%s); "
               "a connection belongs to one thread at a time\n",
               path_.c_str(), ThreadText(owner).c_str(), ThreadText(me).c_str(), name);
  std::fflush(stderr);
  std::abort();
}

void Database::HandOver() {
  CheckOwner();
  owner_.store(std::thread::id{});
}

// ----------------------------------------------------------- StatementCache

// Idle prepared statements of one SQLite connection by their text. A
// statement in use is out of the cache; a second use of the same text at
// the same time prepares its own, which is finalized when given back.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { Close(); }

  // An idle statement prepared from `sql`, now in use; null when none.
  sqlite3_stmt* Take(std::string_view sql) {
    auto it = idle_.find(sql);
    if (it == idle_.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    idle_.erase(it);
    return stmt;
  }

  // A statement done with: reset (releasing its read lock) and kept for the
  // next use of its text.
  void Give(std::string sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (closed_ || idle_.contains(sql)) {
      sqlite3_finalize(stmt);
      return;
    }
    // Texts built per call (lists of ids) would grow the cache without end.
    if (idle_.size() >= kMaxIdle) FinalizeIdle();
    idle_.emplace(std::move(sql), stmt);
  }

  // The connection closes: idle statements go now, those in use when given
  // back.
  void Close() {
    FinalizeIdle();
    closed_ = true;
  }

 private:
  static constexpr size_t kMaxIdle = 96;
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  void FinalizeIdle() {
    for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
    idle_.clear();
  }
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> idle_;
  bool closed_ = false;
};

// ---------------------------------------------------------------- Statement

Statement::Statement(Database* db, sqlite3_stmt* stmt, std::string error, std::shared_ptr<StatementCache> cache,
                     std::string_view sql)
    : db_(db), stmt_(stmt), cache_(std::move(cache)), sql_(cache_ ? std::string(sql) : std::string()),
      error_(std::move(error)) {}

Statement::Statement(Database* db, std::unique_ptr<PgStatement> pg) : db_(db), pg_(std::move(pg)) {}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      pg_(std::move(other.pg_)),
      cache_(std::move(other.cache_)),
      sql_(std::move(other.sql_)),
      names_(std::move(other.names_)),
      first_row_(other.first_row_),
      bind_failed_(other.bind_failed_),
      error_(std::move(other.error_)),
      error_code_(other.error_code_),
      turn_(std::move(other.turn_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    Release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    pg_ = std::move(other.pg_);
    cache_ = std::move(other.cache_);
    sql_ = std::move(other.sql_);
    names_ = std::move(other.names_);
    first_row_ = other.first_row_;
    bind_failed_ = other.bind_failed_;
    error_ = std::move(other.error_);
    error_code_ = other.error_code_;
    turn_ = std::move(other.turn_);
  }
  return *this;
}

Statement::~Statement() { Release(); }

void Statement::Release() {
  if (!stmt_) return;
  if (cache_)
    cache_->Give(std::move(sql_), stmt_);
  else
    sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  cache_.reset();
  turn_.End();  // after the reset that ended the statement's write
}

bool Statement::TakeWriteTurn() {
  // Inside a transaction the transaction holds the turn; a statement that
  // only reads needs none; a statement already under way has it.
  if (!db_ || !db_->gate_ || turn_.holds() || sqlite3_stmt_busy(stmt_) || sqlite3_stmt_readonly(stmt_) ||
      !sqlite3_get_autocommit(db_->db_))
    return true;
  if (db_->TakeWriteTurn(turn_)) return true;
  error_ = db_->error_;
  error_code_ = db_->error_code_;
  return false;
}

void Statement::NoteError(int rc) {
  if (db_ && db_->db_)
    error_ = sqlite3_errmsg(db_->db_);
  else
    error_ = sqlite3_errstr(rc);
  error_code_ = rc;
  if (db_) {
    db_->error_ = error_;
    db_->error_code_ = rc;
  }
}

void Statement::NotePgFailure(const std::string& message, int code) {
  error_ = message;
  error_code_ = code;
  if (db_) {
    db_->error_ = message;
    db_->error_code_ = code;
  }
}

void Statement::BindPg(std::string_view name, std::optional<std::string> value) {
  if (value && value->find('\0') != std::string::npos) {
    // libpq passes texts as C strings and the server's text cannot hold a
    // NUL: the statement fails rather than store the text cut short.
    error_ = "参数:" + std::string(name) + "含有NUL字符（\\0），数据库服务器无法保存";
    error_code_ = SQLITE_MISMATCH;
    bind_failed_ = true;
    return;
  }
  const int number = pg_->ParamNumber(name);
  if (number == 0) {
    error_ = "no parameter :" + std::string(name);
    return;
  }
  pg_->Bind(number, std::move(value));
}

int Statement::ParamIndex(std::string_view name) {
  if (!stmt_) return 0;
  std::string key;
  if (name.empty() || (name[0] != ':' && name[0] != '@' && name[0] != '$')) key = ":";
  key.append(name);
  int index = sqlite3_bind_parameter_index(stmt_, key.c_str());
  if (index == 0) error_ = "no parameter " + key;
  return index;
}

Statement& Statement::Bind(std::string_view name, std::string_view value) {
  if (db_) db_->CheckOwner();
  if (pg_) {
    BindPg(name, std::string(value));
    return *this;
  }
  if (int i = ParamIndex(name)) sqlite3_bind_text(stmt_, i, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::Bind(std::string_view name, int64_t value) {
  if (pg_) {
    BindPg(name, std::to_string(value));
    return *this;
  }
  if (int i = ParamIndex(name)) sqlite3_bind_int64(stmt_, i, value);
  return *this;
}

Statement& Statement::Bind(std::string_view name, double value) {
  if (pg_) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    BindPg(name, ec == std::errc() ? std::string(buf, end) : std::to_string(value));
    return *this;
  }
  if (int i = ParamIndex(name)) sqlite3_bind_double(stmt_, i, value);
  return *this;
}

Statement& Statement::BindNull(std::string_view name) {
  if (pg_) {
    BindPg(name, std::nullopt);
    return *this;
  }
  if (int i = ParamIndex(name)) sqlite3_bind_null(stmt_, i);
  return *this;
}

bool Statement::Step() {
  if (db_) db_->CheckOwner();
  if (bind_failed_) return RefuseBinding();
  if (pg_) {
    PgFailure failure;
    if (pg_->Step(&failure)) return true;
    if (!failure.message.empty()) NotePgFailure(failure.message, failure.code);
    return false;
  }
  if (!stmt_ || !TakeWriteTurn()) return false;
  int rc = sqlite3_step(stmt_);
  if (rc != SQLITE_ROW) turn_.End();  // the write has ended with the statement
  if (first_row_) {
    // A change of the schema since the statement was prepared may have
    // changed its columns on this first step.
    names_.clear();
    first_row_ = false;
  }
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) NoteError(rc);
  return false;
}

bool Statement::Exec() {
  if (db_) db_->CheckOwner();
  if (bind_failed_) return RefuseBinding();
  if (pg_) {
    PgFailure failure;
    if (pg_->Exec(&failure)) return true;
    NotePgFailure(failure.message, failure.code);
    return false;
  }
  if (!stmt_ || !TakeWriteTurn()) return false;
  int rc = sqlite3_step(stmt_);
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt_);
  turn_.End();
  first_row_ = true;
  if (rc == SQLITE_DONE) {
    sqlite3_reset(stmt_);
    return true;
  }
  NoteError(rc);
  sqlite3_reset(stmt_);
  return false;
}

bool Statement::RefuseBinding() {
  if (db_) {
    db_->error_ = error_;
    db_->error_code_ = error_code_;
  }
  return false;
}

void Statement::Reset() {
  bind_failed_ = false;
  if (pg_) pg_->Reset();
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    first_row_ = true;
  }
  turn_.End();
}

int Statement::ColumnCount() const {
  if (pg_) return pg_->ColumnCount();
  return stmt_ ? sqlite3_column_count(stmt_) : 0;
}

std::string Statement::ColumnName(int index) const {
  if (pg_) return pg_->ColumnName(index);
  const char* name = stmt_ ? sqlite3_column_name(stmt_, index) : nullptr;
  return name ? name : "";
}

int Statement::ColumnIndex(std::string_view name) const {
  if (pg_) {
    const int count = pg_->ColumnCount();
    for (int i = 0; i < count; ++i)
      if (EqualsNoCase(pg_->ColumnName(i), name)) return i;
    return -1;
  }
  if (!stmt_) return -1;
  if (names_.empty()) {
    const int n = sqlite3_column_count(stmt_);
    names_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* c = sqlite3_column_name(stmt_, i);
      names_.emplace_back(c ? c : "");
    }
  }
  for (size_t i = 0; i < names_.size(); ++i)
    if (EqualsNoCase(names_[i], name)) return static_cast<int>(i);
  return -1;
}

bool Statement::IsNull(std::string_view name) const {
  int i = ColumnIndex(name);
  if (pg_) return pg_->IsNull(i);
  return i < 0 || sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}

std::string Statement::Text(int index) const {
  if (pg_) return std::string(pg_->Value(index));
  if (!stmt_ || index < 0 || index >= ColumnCount()) return {};
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, index));
}

std::string Statement::Text(std::string_view name) const { return Text(ColumnIndex(name)); }

namespace {

// A number read from text: "True"/"False" (and the server's "t"/"f") as the
// booleans Jet wrote, a decimal number as its integer part, anything else 0.
int64_t IntFromText(const std::string& text) {
  if (EqualsNoCase(text, "true") || text == "t") return -1;
  if (EqualsNoCase(text, "false") || text == "f") return 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  return end == text.c_str() ? 0 : value;
}

}  // namespace

int64_t Statement::Int(int index, int64_t if_null) const {
  if (pg_) return pg_->IsNull(index) ? if_null : IntFromText(std::string(pg_->Value(index)));
  if (!stmt_ || index < 0 || index >= ColumnCount()) return if_null;
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_NULL: return if_null;
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt_, index);
    case SQLITE_FLOAT: return static_cast<int64_t>(sqlite3_column_double(stmt_, index));
    default: {
      // Text that holds a number reads as that number; "True"/"False" as the
      // booleans Jet wrote; anything else as 0.
      std::string text = Text(index);
      if (EqualsNoCase(text, "true")) return -1;
      if (EqualsNoCase(text, "false")) return 0;
      char* end = nullptr;
      long long value = std::strtoll(text.c_str(), &end, 10);
      return end == text.c_str() ? 0 : value;
    }
  }
}

int64_t Statement::Int(std::string_view name, int64_t if_null) const {
  return Int(ColumnIndex(name), if_null);
}

bool Statement::Bool(std::string_view name) const { return Int(name, 0) != 0; }

double Statement::Real(std::string_view name, double if_null) const {
  int i = ColumnIndex(name);
  if (pg_) return pg_->IsNull(i) ? if_null : std::strtod(std::string(pg_->Value(i)).c_str(), nullptr);
  if (i < 0 || sqlite3_column_type(stmt_, i) == SQLITE_NULL) return if_null;
  return sqlite3_column_double(stmt_, i);
}

// ----------------------------------------------------------------- Database

Database::Database() = default;

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      pg_(std::move(other.pg_)),
      cache_(std::move(other.cache_)),
      gate_(std::move(other.gate_)),
      busy_timeout_ms_(other.busy_timeout_ms_),
      open_name_(std::move(other.open_name_)),
      path_(std::move(other.path_)),
      error_(std::move(other.error_)),
      error_code_(other.error_code_),
      read_only_(other.read_only_),
      server_(other.server_),
      clock_offset_(other.clock_offset_),
      transaction_depth_(other.transaction_depth_),
      refuse_while_lost_(other.refuse_while_lost_),
      owner_(other.owner_.load()) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    Close();
    db_ = std::exchange(other.db_, nullptr);
    pg_ = std::move(other.pg_);
    cache_ = std::move(other.cache_);
    gate_ = std::move(other.gate_);
    busy_timeout_ms_ = other.busy_timeout_ms_;
    open_name_ = std::move(other.open_name_);
    path_ = std::move(other.path_);
    error_ = std::move(other.error_);
    error_code_ = other.error_code_;
    read_only_ = other.read_only_;
    server_ = other.server_;
    clock_offset_ = other.clock_offset_;
    transaction_depth_ = other.transaction_depth_;
    refuse_while_lost_ = other.refuse_while_lost_;
    owner_.store(other.owner_.load());
  }
  return *this;
}

Database::~Database() { Close(); }

void Database::Close() {
  transaction_depth_ = 0;
  pg_.reset();
  gate_.reset();
  if (cache_) {
    cache_->Close();
    cache_.reset();
  }
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Database::NoteError(int rc, const char* message) {
  error_code_ = rc;
  error_ = message ? message : sqlite3_errstr(rc);
}

bool Database::in_transaction() const {
  CheckOwner();
  if (pg_) return pg_->InTransaction();
  return db_ && sqlite3_get_autocommit(db_) == 0;
}

bool Database::transaction_failed() const {
  CheckOwner();
  return pg_ && pg_->TransactionFailed();
}

bool Database::connection_lost() const { return server_ && (!pg_ || pg_->Lost()); }

bool Database::IsServerName(std::string_view name) {
  return name.starts_with("postgresql://") || name.starts_with("postgres://");
}

namespace {

// The machine's time zone by name ("Asia/Shanghai"), from TZ or the
// /etc/localtime link; empty when it has none.
std::string LocalZoneName() {
  auto after_zoneinfo = [](const std::string& path) {
    const size_t at = path.find("zoneinfo/");
    return at == std::string::npos ? std::string() : path.substr(at + 9);
  };
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string zone = tz[0] == ':' ? tz + 1 : tz;
    return zone.starts_with("/") ? after_zoneinfo(zone) : zone;
  }
  char target[512];
  const ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
  if (n <= 0) return {};
  return after_zoneinfo(std::string(target, static_cast<size_t>(n)));
}

}  // namespace

bool Database::OpenServer(const std::string& conninfo) {
  pg_ = std::make_unique<PgConnection>();
  pg_->SetRefuseWhileServerLost(refuse_while_lost_);
  PgFailure failure;
  if (!pg_->Connect(conninfo, &failure)) {
    pg_.reset();
    // libpq's message may quote the connection string.
    error_ = MaskConnectionPassword(failure.message);
    error_code_ = failure.code;
    return false;
  }
  SetUpServerSession();
  return true;
}

void Database::SetUpServerSession() {
  if (read_only_) Execute("set default_transaction_read_only = on");
  // A waiting lock is said as such after a while rather than hanging the
  // run, as SQLite's busy timeout does.
  Execute("set lock_timeout = '10s'");
  // The date columns hold this machine's local time, as they do in KS.db;
  // a zone the server does not know leaves the server's own.
  if (const std::string zone = LocalZoneName(); !zone.empty()) {
    Statement set = Prepare("select set_config('TimeZone', :zone, false)");
    set.Bind("zone", zone).Step();
  }
  MeasureServerClock();
  error_.clear();
  error_code_ = 0;
}

Database::ReconnectStep Database::ReconnectServerStep() {
  if (!server_) return ReconnectStep::kDone;
  CheckOwner();
  if (!pg_) {
    pg_ = std::make_unique<PgConnection>();
    pg_->SetConnectionString(open_name_);
    pg_->SetRefuseWhileServerLost(refuse_while_lost_);
  }
  PgFailure failure;
  switch (pg_->ReconnectStep(&failure)) {
    case PgConnection::Step::kPending:
      return ReconnectStep::kPending;
    case PgConnection::Step::kFailed:
      error_ = MaskConnectionPassword(failure.message);
      error_code_ = failure.code;
      // The server could not be reached: the program's other connections
      // need not wait to find that out.
      NoteServerLost(open_name_);
      return ReconnectStep::kFailed;
    case PgConnection::Step::kDone:
      break;
  }
  transaction_depth_ = 0;
  SetUpServerSession();
  return ReconnectStep::kDone;
}

void Database::MeasureServerClock() {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  const system_clock::time_point before = system_clock::now();
  const std::optional<int64_t> server_ms =
      QueryInt("select cast(floor(extract(epoch from clock_timestamp()) * 1000) as bigint)");
  const system_clock::time_point after = system_clock::now();
  if (!server_ms) return;  // the first statement that needs the server says why
  // The server read its clock about halfway through the round trip.
  const auto middle = std::chrono::duration_cast<milliseconds>((before + (after - before) / 2).time_since_epoch());
  clock_offset_ = milliseconds(*server_ms) - middle;
}

bool Database::ReconnectServer() {
  if (!server_) return true;
  CheckOwner();
  transaction_depth_ = 0;  // the old session's transaction is gone with it
  if (!pg_) {
    // Never connected since Open failed: connect now, in place.
    if (OpenServer(open_name_)) return true;
    return false;
  }
  PgFailure failure;
  if (!pg_->Reconnect(&failure)) {
    error_ = MaskConnectionPassword(failure.message);
    error_code_ = failure.code;
    NoteServerLost(open_name_);
    return false;
  }
  SetUpServerSession();
  return true;
}

namespace {

// A file name as an SQLite URI ("file:" + the path, every byte but the
// unreserved ones and "/" written %HH), so that "?", "#" and "%" in a folder
// name stay part of the path.
std::string FileUri(const std::string& path, const char* query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri + "?" + query;
}

// The folder a file lies in cannot take new files (a read-only mount, a
// folder without write permission).
bool FolderUnwritable(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return ::access(folder.c_str(), W_OK) != 0;
}

// The file is there and holds something.
bool NonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

bool Database::OpenHandle(const std::string& name, int flags) {
  // SQLite counts every allocation under one mutex for the whole program,
  // which the workers' connections then take turns at; nothing here reads
  // the counts. (Refused, harmlessly, once SQLite has started.)
  static std::once_flag no_memory_counts;
  std::call_once(no_memory_counts, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  int rc = sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    NoteError(rc, db_ ? sqlite3_errmsg(db_) : nullptr);
    Close();
    return false;
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 3000);
  busy_timeout_ms_ = 3000;
  cache_ = std::make_shared<StatementCache>();
  // Reading the schema tells a database from any other file.
  if (Execute("select count(*) from sqlite_master")) return true;
  Close();
  return false;
}

bool Database::OpenForReading(const std::string& path) {
  auto open = [&](const char* query) {
    return OpenHandle(FileUri(path, query), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  };
  if (open("mode=ro")) return true;
  // The write-ahead log needs its index file beside the database even to
  // read. Where the folder cannot take one (a read-only mount), the file is
  // read as it stands (immutable: no locks, no index), which is all there
  // is to read when no log is left beside it.
  const int code = error_code_ & 0xff;
  if ((code != SQLITE_CANTOPEN && code != SQLITE_READONLY) || !FolderUnwritable(path) ||
      NonEmptyFile(path + "-wal"))
    return false;
  const std::string error = error_;
  const int error_code = error_code_;
  if (open("immutable=1")) {
    error_.clear();
    error_code_ = 0;
    return true;
  }
  error_ = error;  // the first failure is the one to tell
  error_code_ = error_code;
  return false;
}

bool Database::OpenLike(const Database& other) {
  if (!other.server_ && other.open_name_.empty()) {
    Close();
    error_ = "database is not open";
    error_code_ = SQLITE_MISUSE;
    return false;
  }
  const bool opened = Open(other.open_name_, other.read_only_ ? Mode::kReadOnly : Mode::kReadWrite);
  if (opened && other.busy_timeout_ms_ != 3000) SetBusyTimeout(other.busy_timeout_ms_);
  owner_.store(std::thread::id{});
  return opened;
}

bool Database::Open(const std::string& path, Mode mode) {
  Close();
  // Opening makes the connection the opener's until it hands it over.
  owner_.store(std::thread::id{});
  open_name_ = path;
  path_ = path;
  error_.clear();
  error_code_ = 0;
  read_only_ = mode == Mode::kReadOnly;
  server_ = IsServerName(path);
  if (server_) {
    path_ = MaskConnectionPassword(path);
    return OpenServer(path);
  }
  if (mode == Mode::kReadWriteCreate) {
    // Create the file ourselves so that it is readable by the user only
    // (SQLite would create it with the process umask), and only when it is
    // not there: closing any descriptor of an existing file drops every
    // POSIX lock this process holds on it, SQLite's locks of the program's
    // other connections among them.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
      } else if (errno != EEXIST) {
        error_ = "cannot create " + path + ": " + std::strerror(errno);
        error_code_ = SQLITE_CANTOPEN;
        return false;
      }
    }
  }
  if (read_only_) return OpenForReading(path);
  if (!OpenHandle(path, SQLITE_OPEN_READWRITE)) return false;
  // SQLite falls back to reading when the file cannot be opened for writing
  // (an immutable file, a read-only mount, another owner's file): every
  // later write would fail, so the writing modes refuse it here.
  if (sqlite3_db_readonly(db_, "main") == 1) {
    NoteError(SQLITE_READONLY, "attempt to write a readonly database");
    Close();
    return false;
  }
  // WAL keeps readers (the article windows) off the writer's back; NORMAL
  // leaves the sync of most commits to the next checkpoint, and the marks
  // that must survive a power cut ask for theirs (MakeDurable).
  gate_ = WriteGate::ForFile(path);
  Execute("pragma journal_mode=wal");
  Execute("pragma synchronous=normal");
  Execute("pragma foreign_keys=off");
  error_.clear();
  error_code_ = 0;
  return true;
}

Statement Database::Prepare(std::string_view sql) {
  // A kept statement is prepared again when the schema changed, on its next
  // step; an explained one has no step that notices, so it would go on
  // describing the old plan.
  const bool explain = sql.size() >= 7 && EqualsNoCase(sql.substr(0, 7), "explain");
  return Prepare(sql, !explain);
}

Statement Database::Prepare(std::string_view sql, bool cached) {
  CheckOwner();
  if (pg_) return Statement(this, pg_->Prepare(sql));
  if (server_) return Statement(this, nullptr, "database server is not connected");
  if (!db_) return Statement(this, nullptr, "database is not open");
  if (cached)
    if (sqlite3_stmt* idle = cache_->Take(sql)) return Statement(this, idle, {}, cache_, sql);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    NoteError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
    return Statement(this, nullptr, error_);
  }
  return cached ? Statement(this, stmt, {}, cache_, sql) : Statement(this, stmt, {});
}

bool Database::Execute(std::string_view sql) {
  CheckOwner();
  if (pg_) {
    PgFailure failure;
    if (pg_->Execute(sql, &failure)) return true;
    error_ = failure.message;
    error_code_ = failure.code;
    return false;
  }
  if (!db_) {
    error_ = server_ ? "database server is not connected" : "database is not open";
    error_code_ = server_ ? SQLITE_IOERR : SQLITE_MISUSE;
    return false;
  }
  // One statement (a transaction's begin and commit, say) runs prepared
  // from the cache; several go through sqlite3_exec.
  if (sql.find(';') == std::string_view::npos) {
    Statement st = Prepare(sql);
    return st.ok() ? st.Exec() : st.error().empty();  // an empty text runs as nothing
  }
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    NoteError(sqlite3_extended_errcode(db_), message);
    sqlite3_free(message);
    return false;
  }
  return true;
}

std::optional<int64_t> Database::QueryInt(std::string_view sql) {
  Statement st = Prepare(sql);
  if (!st.Step()) return std::nullopt;
  // (errors of Step are noted on the database by the statement)
  return st.Int(0);
}

namespace {

// SQLite's own busy wait sleeps a millisecond and more between tries, which
// is long beside the short write transactions of several workers: most of
// their time went to sleeping. This one tries again after 50 µs at first,
// then less often, and gives up once `timeout` has been spent.
int ShortBusyWait(void* timeout_ms, int tries) {
  const long long limit_us = static_cast<long long>(reinterpret_cast<intptr_t>(timeout_ms)) * 1000;
  auto slept = [](long long n) {  // microseconds spent before try n
    const long long quick = std::min(n, 20LL), mid = std::clamp(n - 20, 0LL, 40LL), slow = std::max(n - 60, 0LL);
    return quick * 50 + mid * 500 + slow * 2000;
  };
  if (slept(tries) >= limit_us) return 0;
  const int pause_us = tries < 20 ? 50 : tries < 60 ? 500 : 2000;
  std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
  return 1;
}

}  // namespace

void Database::SetBusyTimeout(int milliseconds) {
  // A server's waits for a row lock are bounded by lock_timeout instead.
  if (!db_) return;
  busy_timeout_ms_ = milliseconds;
  sqlite3_busy_handler(db_, ShortBusyWait, reinterpret_cast<void*>(static_cast<intptr_t>(milliseconds)));
}

void Database::SetStatementBound(int seconds) {
  CheckOwner();
  if (pg_) pg_->SetStatementBound(seconds);
}

void Database::SetRefuseWhileServerLost(bool on) {
  CheckOwner();
  refuse_while_lost_ = on;
  if (pg_) pg_->SetRefuseWhileServerLost(on);
}

bool Database::server_known_lost() const {
  if (!server_) return false;
  if (pg_) return pg_->ServerLost();
  return ServerKnownLost(open_name_);
}

bool Database::TakeWriteTurn(WriteGate::Turn& turn) {
  if (WriteGate::Take(gate_, std::chrono::milliseconds(busy_timeout_ms_), turn)) return true;
  NoteError(SQLITE_BUSY, "database is locked");
  return false;
}

int64_t Database::LastInsertId() const {
  CheckOwner();
  if (pg_) return pg_->LastInsertId();
  return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

int Database::Changes() const {
  CheckOwner();
  if (pg_) return pg_->changes();
  return db_ ? sqlite3_changes(db_) : 0;
}

bool Database::TableExists(std::string_view table) {
  Statement st = Prepare(Sql("select 1 from sqlite_master where type='table' and lower(name)=lower(:name)",
                             "select 1 from information_schema.tables where table_schema=current_schema() "
                             "and lower(table_name)=lower(:name)"));
  st.Bind("name", table);
  return st.Step();
}

std::vector<std::string> Database::Columns(std::string_view table) {
  std::vector<std::string> names;
  std::string quoted = "\"";
  for (char c : table) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  // A cached statement would name the columns it had before a change of
  // the table until it is run again.
  Statement st = Prepare("select * from " + quoted, false);
  for (int i = 0; i < st.ColumnCount(); ++i) names.push_back(st.ColumnName(i));
  return names;
}

bool Database::MakeDurable() {
  CheckOwner();
  if (server_) return true;
  if (in_transaction()) {
    durable_at_commit_ = true;
    return true;
  }
  return SyncLog();
}

bool Database::SyncLog() {
  if (!db_) return false;
  // The log's file as this connection has it open; none when the file is
  // not in WAL mode (a rollback journal under NORMAL is synced at each
  // commit).
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !log ||
      !log->pMethods)
    return true;
  const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (rc == SQLITE_OK) return true;
  NoteError(rc, "the write-ahead log could not be synced to the disk");
  return false;
}

// -------------------------------------------------------------- Transaction

Transaction::Transaction(Database& db, bool immediate) : db_(db) {
  if (db_.in_transaction()) {
    // Inside another transaction: a savepoint, which the outer one's turn
    // at writing and its locks cover.
    if (db_.transaction_failed()) {
      db_.NoteError(SQLITE_ABORT, "the enclosing transaction has failed");
      return;
    }
    depth_ = db_.transaction_depth_ + 1;
    active_ = db_.Execute("savepoint sp_" + std::to_string(depth_));
    if (active_) db_.transaction_depth_ = depth_;
    return;
  }
  if (db_.is_server()) {
    // The server takes its row locks as statements run: there is no
    // "immediate" form to ask for.
    active_ = db_.Execute("begin");
  } else {
    // A transaction that writes waits for this program's turn before it
    // asks SQLite for the file's lock, and keeps it until it ends.
    if (immediate && !db_.TakeWriteTurn(turn_)) return;
    active_ = db_.Execute(immediate ? "begin immediate" : "begin");
    if (!active_) turn_.End();
  }
  if (active_) db_.transaction_depth_ = 0;
}

Transaction::~Transaction() { Rollback(); }

bool Transaction::Commit() {
  if (!active_) return false;
  if (depth_ > 0) {
    if (db_.transaction_failed()) {
      // A statement under the savepoint failed: undo the savepoint's work
      // (the outer transaction stays usable) and keep that statement's error.
      Rollback();
      return false;
    }
    active_ = false;
    db_.transaction_depth_ = depth_ - 1;
    if (db_.Execute("release sp_" + std::to_string(depth_))) return true;
    return false;
  }
  active_ = false;
  const bool durable = std::exchange(db_.durable_at_commit_, false);
  struct EndTurn {
    WriteGate::Turn& turn;
    ~EndTurn() { turn.End(); }
  } end_turn{turn_};
  if (db_.transaction_failed()) {
    // A statement of the transaction failed: the server only rolls it back
    // (a "commit" would answer ROLLBACK). That statement's error stays.
    std::string error = db_.error();
    int code = db_.error_code();
    db_.Execute("rollback");
    db_.NoteError(code ? code : SQLITE_ABORT, error.empty() ? "the transaction was rolled back" : error.c_str());
    return false;
  }
  if (!db_.in_transaction()) {
    // SQLite has already rolled the transaction back (a full disk, an I/O
    // error): there is nothing to commit, and the error that did it stays.
    if (db_.error_code() == 0) db_.NoteError(SQLITE_ABORT, "the transaction was rolled back");
    return false;
  }
  if (db_.Execute("commit")) {
    // The sync needs no lock: the other writers go on meanwhile.
    turn_.End();
    return !durable || db_.SyncLog();
  }
  // Keep the commit's error, not the rollback's.
  std::string error = db_.error();
  int code = db_.error_code();
  if (db_.in_transaction()) db_.Execute("rollback");
  db_.NoteError(code, error.c_str());
  return false;
}

void Transaction::Rollback() {
  if (active_) {
    active_ = false;
    if (depth_ > 0) {
      db_.transaction_depth_ = depth_ - 1;
      if (db_.in_transaction()) {
        // The error that made the caller give up stays the one to tell.
        const std::string error = db_.error();
        const int code = db_.error_code();
        const std::string name = "sp_" + std::to_string(depth_);
        db_.Execute("rollback to " + name + "; release " + name);
        if (code) db_.NoteError(code, error.c_str());
      }
      return;
    }
    if (db_.in_transaction()) db_.Execute("rollback");
    db_.durable_at_commit_ = false;
  }
  turn_.End();
}

}  // namespace kestrin::storage
