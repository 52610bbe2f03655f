#include "storage/pg_driver.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "storage/database.h"
#include "storage/server_password.h"

namespace kestrin::storage {
namespace {

PGconn* Conn(void* p) { return static_cast<PGconn*>(p); }
PGresult* Result(void* p) { return static_cast<PGresult*>(p); }
const PGresult* Result(const void* p) { return static_cast<const PGresult*>(p); }

bool IdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IdentChar(char c) { return IdentStart(c) || (c >= '0' && c <= '9'); }

// The failures callers tell apart (a full disk, a lock, no permission, a lost
// server) carry the SQLite code of the same kind, so that the messages made
// from codes read the same on both backends.
int CodeOfState(const char* state) {
  if (!state) return SQLITE_IOERR;  // no answer from the server
  const std::string_view s(state);
  if (s == "53100") return SQLITE_FULL;
  if (s == "55P03" || s == "40P01" || s == "40001") return SQLITE_BUSY;
  if (s == "25006") return SQLITE_READONLY;
  if (s == "42501") return SQLITE_PERM;
  if (s.starts_with("08") || s.starts_with("57P")) return SQLITE_IOERR;
  if (s.starts_with("23")) return SQLITE_CONSTRAINT;
  return SQLITE_ERROR;
}

// Statements kept prepared on one connection; texts seen once are
// remembered up to four times as many.
constexpr int kMaxPrepared = 200;

// The first word of a statement, lower-cased.
std::string FirstWord(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\n' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '(')) ++i;
  std::string word;
  while (i < sql.size() && IdentChar(sql[i])) word += static_cast<char>(sql[i++] | 0x20);
  return word;
}

// Statements that cannot change a table's columns. Execute runs several
// statements at once: only one of these alone keeps the prepared ones.
bool KeepsSchema(std::string_view sql, bool single) {
  const std::string word = FirstWord(sql);
  if (word == "select" || word == "insert" || word == "update" || word == "delete" || word == "with" ||
      word == "savepoint" || word == "release" || word == "begin" || word == "commit" || word == "rollback" ||
      word == "end" || word == "set" || word == "show" || word == "lock" || word == "analyze" ||
      word == "values")
    return !single || sql.find(';') == std::string_view::npos;
  return false;
}

std::string TrimMessage(const char* text) {
  std::string m = text ? text : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

std::atomic<bool (*)()>& InterruptTest() {
  static std::atomic<bool (*)()> test{nullptr};
  return test;
}

// The servers (by connection string) that a connection of this program
// found lost and that none has reached since. The count lets the common
// case, nothing lost, pass without the lock.
struct LostServers {
  std::mutex mutex;
  std::set<std::string> names;
  std::atomic<int> count{0};
};

LostServers& Lost() {
  static LostServers lost;
  return lost;
}

}  // namespace

void SetServerWaitInterrupt(bool (*interrupted)()) { InterruptTest().store(interrupted); }

void NoteServerLost(const std::string& conninfo) {
  LostServers& lost = Lost();
  std::lock_guard lock(lost.mutex);
  if (lost.names.insert(conninfo).second) ++lost.count;
}

void NoteServerReached(const std::string& conninfo) {
  LostServers& lost = Lost();
  if (lost.count.load() == 0) return;
  std::lock_guard lock(lost.mutex);
  if (lost.names.erase(conninfo) > 0) --lost.count;
}

bool ServerKnownLost(const std::string& conninfo) {
  LostServers& lost = Lost();
  if (lost.count.load() == 0) return false;
  std::lock_guard lock(lost.mutex);
  return lost.names.count(conninfo) > 0;
}

namespace {

// Asks the server to stop the statement a session gave up on. libpq's cancel
// opens a connection of its own and waits, with no bound, for the server to
// close it: over a link gone silent it never returns. So it is sent from a
// thread of its own and nobody waits for it; a few at most are left waiting
// on a dead link, the rest are not sent.
void SendCancel(PGconn* conn) {
  static std::atomic<int> waiting{0};
  PGcancel* cancel = PQgetCancel(conn);
  if (!cancel) return;
  if (waiting.fetch_add(1) >= 4) {
    --waiting;
    PQfreeCancel(cancel);
    return;
  }
  std::thread([cancel] {
    char ignored[256];
    PQcancel(cancel, ignored, sizeof ignored);
    PQfreeCancel(cancel);
    --waiting;
  }).detach();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The keys of a URI's query percent-decoded ("?%70assword=" is libpq's
// "?password="), their values as they stand.
std::string DecodeQueryKeys(std::string_view uri) {
  const size_t query = uri.find('?');
  if (uri.find("://") == std::string_view::npos || query == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, query + 1));
  bool in_key = true;
  for (size_t i = query + 1; i < uri.size(); ++i) {
    const char c = uri[i];
    if (c == '&') in_key = true;
    if (c == '=') in_key = false;
    if (in_key && c == '%' && i + 2 < uri.size() && HexValue(uri[i + 1]) >= 0 && HexValue(uri[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(uri[i + 1]) * 16 + HexValue(uri[i + 2]));
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

// The secrets libpq itself reads from the string: password and
// sslpassword, however written (a URI's user information, encoded keys).
std::vector<std::string> SecretsOf(std::string_view conninfo) {
  std::vector<std::string> secrets;
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(conninfo).c_str(), &error);
  if (error) PQfreemem(error);
  if (!options) return secrets;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    const std::string_view key = o->keyword;
    if ((key == "password" || key == "sslpassword") && o->val && *o->val) secrets.emplace_back(o->val);
  }
  PQconninfoFree(options);
  return secrets;
}

}  // namespace

bool IsKeywordConnectionString(std::string_view name) {
  if (Database::IsServerName(name)) return false;
  auto parses = [](const std::string& text) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
    if (error) PQfreemem(error);
    if (!options) return false;
    PQconninfoFree(options);
    return true;
  };
  if (parses(std::string(name))) return true;
  // "host=… typo=…": libpq refuses the unknown word, but the first one
  // still says what was meant.
  const size_t begin = name.find_first_not_of(" \t\n\r");
  const size_t equals = name.find('=');
  if (begin == std::string_view::npos || equals == std::string_view::npos || equals <= begin) return false;
  std::string_view key = name.substr(begin, equals - begin);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  if (key.empty() || key.find_first_of(" \t\n\r/'\\") != std::string_view::npos) return false;
  return parses(std::string(key) + "=x");
}

bool ConnectionCarriesPassword(std::string_view conninfo) {
  if (!SecretsOf(conninfo).empty()) return true;
  // A string libpq cannot read is judged by its text.
  return MaskConnectionPassword(conninfo) != DecodeQueryKeys(conninfo);
}

std::string MaskConnectionPassword(std::string_view conninfo) {
  // Read as libpq reads it: the keys decoded, so that "pass%77ord=" is
  // masked as password= is.
  std::string s = DecodeQueryKeys(conninfo);
  const size_t scheme = s.find("://");
  if (scheme != std::string::npos) {
    // postgresql://user:password@host/… : the part between ':' and '@' of
    // the authority.
    const size_t auth_start = scheme + 3;
    const size_t auth_end = s.find_first_of("/?", auth_start);
    const size_t at = s.rfind('@', auth_end == std::string::npos ? std::string::npos : auth_end);
    if (at != std::string::npos && at >= auth_start) {
      const size_t colon = s.find(':', auth_start);
      if (colon != std::string::npos && colon < at) s.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=… and sslpassword=… as URI parameters or key=value words.
  for (size_t at = 0; (at = s.find("password", at)) != std::string::npos;) {
    size_t p = at + 8;
    while (p < s.size() && s[p] == ' ') ++p;
    const size_t word = at >= 3 && s.compare(at - 3, 3, "ssl") == 0 ? at - 3 : at;
    const bool word_start = word == 0 || s[word - 1] == '?' || s[word - 1] == '&' || s[word - 1] == ' ';
    if (!word_start || p >= s.size() || s[p] != '=') {
      at = p;
      continue;
    }
    ++p;
    while (p < s.size() && s[p] == ' ') ++p;
    size_t end = p;
    if (end < s.size() && s[end] == '\'') {
      ++end;
      while (end < s.size() && s[end] != '\'') end += s[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, s.size());
    } else {
      while (end < s.size() && s[end] != '&' && s[end] != ' ') ++end;
    }
    s.replace(p, end - p, "***");
    at = p + 3;
  }
  // Whatever libpq would still read as a secret is not shown at all.
  for (const std::string& secret : SecretsOf(s))
    if (secret != "***") return "（含密码的连接串，不显示）";
  return s;
}

std::string TranslateParameters(std::string_view sql, std::vector<std::string>* names) {
  std::string out;
  out.reserve(sql.size() + 8);
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'') {  // a string literal, '' inside it
      size_t end = i + 1;
      while (end < sql.size()) {
        if (sql[end] == '\'') {
          if (end + 1 < sql.size() && sql[end + 1] == '\'') {
            end += 2;
            continue;
          }
          break;
        }
        ++end;
      }
      end = std::min(end + 1, sql.size());
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '"') {  // a quoted identifier
      size_t end = i + 1;
      while (end < sql.size() && !(sql[end] == '"' && !(end + 1 < sql.size() && sql[end + 1] == '"'))) end += sql[end] == '"' ? 2 : 1;
      end = std::min(end + 1, sql.size());
      // A collation's name ("C") is not a column's: it keeps its case.
      size_t tail = out.find_last_not_of(' ');
      const bool collation = tail != std::string::npos && tail + 1 >= 7 &&
                             std::equal(out.begin() + static_cast<long>(tail + 1 - 7), out.begin() + static_cast<long>(tail + 1),
                                        "collate", [](char x, char y) { return (x | 0x20) == y; });
      for (size_t k = i; k < end; ++k) {
        char x = sql[k];
        out += (!collation && x >= 'A' && x <= 'Z') ? static_cast<char>(x - 'A' + 'a') : x;
      }
      i = end;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size();
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
      out += "::";
      i += 2;
    } else if (c == ':' && i + 1 < sql.size() && IdentStart(sql[i + 1])) {
      size_t end = i + 1;
      while (end < sql.size() && IdentChar(sql[end])) ++end;
      const std::string name(sql.substr(i + 1, end - i - 1));
      size_t number = 0;
      for (size_t k = 0; k < names->size(); ++k)
        if ((*names)[k] == name) number = k + 1;
      if (number == 0) {
        names->push_back(name);
        number = names->size();
      }
      out += '$';
      out += std::to_string(number);
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// ------------------------------------------------------------- PgStatement

PgStatement::PgStatement(PgConnection* conn, std::string sql, std::vector<std::string> names)
    : conn_(conn), sql_(std::move(sql)), names_(std::move(names)), values_(names_.size()) {}

PgStatement::~PgStatement() { Clear(); }

void PgStatement::Clear() {
  if (result_) PQclear(Result(result_));
  result_ = nullptr;
  described_only_ = false;
  row_ = -1;
  rows_ = 0;
  done_ = false;
}

int PgStatement::ParamNumber(std::string_view name) const {
  if (!name.empty() && (name[0] == ':' || name[0] == '@' || name[0] == '$')) name.remove_prefix(1);
  for (size_t k = 0; k < names_.size(); ++k)
    if (names_[k] == name) return static_cast<int>(k + 1);
  return 0;
}

void PgStatement::Bind(int number, std::optional<std::string> value) {
  if (number < 1 || number > static_cast<int>(values_.size())) return;
  if (result_ && !described_only_) Clear();
  values_[number - 1] = std::move(value);
}

void PgStatement::ClearBindings() {
  for (auto& v : values_) v.reset();
}

bool PgStatement::Run(PgFailure* failure) {
  std::lock_guard lock(conn_->mutex_);
  Clear();
  if (conn_->RefuseWhileServerLost(failure)) {
    done_ = true;
    return false;
  }
  std::string name;
  if (!conn_->PreparedName(sql_, &name, failure)) {
    done_ = true;
    return false;
  }
  std::vector<const char*> params(values_.size());
  for (size_t k = 0; k < values_.size(); ++k) params[k] = values_[k] ? values_[k]->c_str() : nullptr;
  const int sent = name.empty() ? PQsendQueryParams(Conn(conn_->conn_), sql_.c_str(),
                                                    static_cast<int>(params.size()), nullptr, params.data(),
                                                    nullptr, nullptr, 0)
                                : PQsendQueryPrepared(Conn(conn_->conn_), name.c_str(),
                                                      static_cast<int>(params.size()), params.data(), nullptr,
                                                      nullptr, 0);
  PgFailure waited;
  PGresult* r = conn_->Await(sent == 1, &waited);
  if (!r && !waited.message.empty()) {
    if (failure) *failure = waited;
    done_ = true;
    return false;
  }
  const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    if (failure) *failure = conn_->FailureOf(r);
    // A prepared statement whose table changed its columns ("cached plan
    // must not change result type"), or one the server no longer has, is
    // prepared afresh on its next run.
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    if (!name.empty() && state && (std::string_view(state) == "0A000" || std::string_view(state) == "26000"))
      conn_->Forget(sql_);
    if (r) PQclear(r);
    done_ = true;
    return false;
  }
  if (!KeepsSchema(sql_, false)) conn_->NoteSchemaChange(sql_);
  conn_->NoteChanges(r);
  result_ = r;
  rows_ = PQntuples(r);
  row_ = -1;
  return true;
}

bool PgStatement::Step(PgFailure* failure) {
  if (done_) Clear();  // a finished statement runs again, as SQLite's does
  if (!result_ || described_only_) {
    if (!Run(failure)) return false;
  }
  if (row_ + 1 < rows_) {
    ++row_;
    return true;
  }
  done_ = true;
  return false;
}

bool PgStatement::Exec(PgFailure* failure) {
  const bool ok = Run(failure);
  // Bindings stay for another run; the rows are not kept.
  Clear();
  return ok;
}

void PgStatement::Reset() {
  Clear();
  ClearBindings();
}

int PgStatement::ColumnCount() {
  std::lock_guard lock(conn_->mutex_);
  if (!result_) {
    if (conn_->RefuseWhileServerLost(nullptr)) return 0;
    // The column names before the statement runs (a table's columns from
    // "select * from t"), as SQLite gives them after preparing.
    PGresult* prepared = PQprepare(Conn(conn_->conn_), "", sql_.c_str(), 0, nullptr);
    const bool ok = prepared && PQresultStatus(prepared) == PGRES_COMMAND_OK;
    if (prepared) PQclear(prepared);
    if (!ok) return 0;
    PGresult* description = PQdescribePrepared(Conn(conn_->conn_), "");
    if (!description || PQresultStatus(description) != PGRES_COMMAND_OK) {
      if (description) PQclear(description);
      return 0;
    }
    result_ = description;
    described_only_ = true;
  }
  return PQnfields(Result(result_));
}

std::string PgStatement::ColumnName(int index) {
  if (index < 0 || index >= ColumnCount()) return {};
  const char* name = PQfname(Result(result_), index);
  return name ? name : "";
}

bool PgStatement::IsNull(int index) const {
  if (!result_ || described_only_ || row_ < 0 || row_ >= rows_) return true;
  if (index < 0 || index >= PQnfields(Result(result_))) return true;
  return PQgetisnull(Result(result_), row_, index) != 0;
}

std::string_view PgStatement::Value(int index) const {
  if (IsNull(index)) return {};
  return std::string_view(PQgetvalue(Result(result_), row_, index),
                          static_cast<size_t>(PQgetlength(Result(result_), row_, index)));
}

// ------------------------------------------------------------ PgConnection

PgConnection::PgConnection() = default;

PgConnection::~PgConnection() {
  if (pending_) PQfinish(Conn(pending_));
  if (conn_) PQfinish(Conn(conn_));
}

bool PgConnection::Reconnect(PgFailure* failure) {
  std::lock_guard lock(mutex_);
  const std::string conninfo = conninfo_;
  return Connect(conninfo, failure);
}

bool PgConnection::Connect(const std::string& conninfo, PgFailure* failure) {
  std::lock_guard lock(mutex_);
  conninfo_ = conninfo;
  if (conn_) PQfinish(Conn(conn_));
  lost_ = false;
  prepared_.clear();  // a new session has none of the old one's
  prepared_count_ = 0;
  prepared_stale_ = false;
  // A host that does not answer fails the try after 10 s rather than never
  // (a connection string's own connect_timeout, read after, wins). A
  // password the user typed goes to libpq beside the string, in memory.
  const std::optional<std::string> typed = KeptServerPassword(conninfo);
  // A server that stops answering without closing the connection (a
  // partition, a dropped route) is noticed by TCP within about 25 s: data
  // left unacknowledged for 25 s, or an idle wait whose keepalive probes
  // (after 10 s, then every 5 s, 3 of them) go unanswered, ends the
  // connection. (A server that answers TCP but not queries is bounded by
  // Await.) Keys given earlier are defaults: the string's own win.
  const char* const keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                              "keepalives_count", "tcp_user_timeout", "dbname",
                              typed ? "password" : nullptr, nullptr};
  const char* const values[] = {"10", "1", "10", "5", "3", "25000", conninfo.c_str(),
                                typed ? typed->c_str() : nullptr, nullptr};
  conn_ = PQconnectStartParams(keys, values, 1);
  if (!conn_ || PQstatus(Conn(conn_)) == CONNECTION_BAD) return Established(failure);
  // Connected step by step rather than by libpq's blocking loop, so that a
  // program asked to end (SIGTERM) does not first wait out the timeout on a
  // server that has gone silent. The bound is the string's connect_timeout
  // as libpq reads it (0: none; below 2 s counts as 2 s, as libpq does).
  int bound_seconds = 10;
  if (PQconninfoOption* options = PQconninfo(Conn(conn_))) {
    for (PQconninfoOption* o = options; o->keyword; ++o) {
      if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val && *o->val)
        bound_seconds = std::atoi(o->val);
    }
    PQconninfoFree(options);
  }
  if (bound_seconds > 0) bound_seconds = std::max(bound_seconds, 2);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(bound_seconds);
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED) {
    pollfd p{PQsocket(Conn(conn_)), static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 200) == 0) {
      std::string cause;
      if (auto* test = InterruptTest().load(); test && test()) cause = "连接数据库服务器时程序被要求退出";
      else if (bound_seconds > 0 && Clock::now() >= deadline)
        cause = "连接超时（" + std::to_string(bound_seconds) + "秒）";
      if (!cause.empty()) {
        PQfinish(Conn(conn_));
        conn_ = nullptr;
        if (failure) *failure = {cause, SQLITE_CANTOPEN};
        return false;
      }
      continue;
    }
    status = PQconnectPoll(Conn(conn_));
  }
  return Established(failure);
}

bool PgConnection::Established(PgFailure* failure) {
  if (!conn_ || PQstatus(Conn(conn_)) != CONNECTION_OK) {
    if (failure) {
      failure->message = conn_ ? TrimMessage(PQerrorMessage(Conn(conn_))) : "out of memory";
      // SQLITE_AUTH: the server asked for a password and none was at hand
      // (the front may ask the user for one).
      failure->code = conn_ && PQconnectionNeedsPassword(Conn(conn_)) ? SQLITE_AUTH : SQLITE_CANTOPEN;
    }
    if (conn_) PQfinish(Conn(conn_));
    conn_ = nullptr;
    return false;
  }
  // Texts are UTF-8 throughout the program; notices (an index that already
  // exists) are not the program's lines.
  PQsetClientEncoding(Conn(conn_), "UTF8");
  PQsetNoticeProcessor(Conn(conn_), [](void*, const char*) {}, nullptr);
  // The server answered a new session: whoever waited for it may send again.
  NoteServerReached(conninfo_);
  return true;
}

void PgConnection::MarkLost() {
  lost_ = true;
  NoteServerLost(conninfo_);
}

bool PgConnection::RefuseWhileServerLost(PgFailure* failure) {
  if (!refuse_while_lost_ || !ServerKnownLost(conninfo_)) return false;
  // Nothing is sent: over a link gone silent the statement would wait out
  // its bound. The connection counts as lost, so that its owner connects it
  // again once the server is back.
  lost_ = true;
  if (failure) *failure = {kServerLostText, SQLITE_IOERR};
  return true;
}

PgConnection::Step PgConnection::ReconnectStep(PgFailure* failure) {
  std::lock_guard lock(mutex_);
  using Clock = std::chrono::steady_clock;
  if (!pending_) {
    const std::optional<std::string> typed = KeptServerPassword(conninfo_);
    const char* const keys[] = {"keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                                "tcp_user_timeout", "dbname", typed ? "password" : nullptr, nullptr};
    const char* const values[] = {"1", "10", "5", "3", "25000", conninfo_.c_str(),
                                  typed ? typed->c_str() : nullptr, nullptr};
    pending_ = PQconnectStartParams(keys, values, 1);
    pending_read_ = false;
    pending_deadline_ = Clock::now() + std::chrono::seconds(10);
    if (!pending_ || PQstatus(Conn(pending_)) == CONNECTION_BAD) {
      if (failure) *failure = {pending_ ? TrimMessage(PQerrorMessage(Conn(pending_))) : "out of memory", SQLITE_CANTOPEN};
      if (pending_) PQfinish(Conn(pending_));
      pending_ = nullptr;
      return Step::kFailed;
    }
  }
  // libpq is asked again only once its socket is ready, as it wants.
  pollfd p{PQsocket(Conn(pending_)), static_cast<short>(pending_read_ ? POLLIN : POLLOUT), 0};
  if (::poll(&p, 1, 0) == 0) {
    if (Clock::now() < pending_deadline_) return Step::kPending;
    if (failure) *failure = {"连接超时（10秒）", SQLITE_CANTOPEN};
    PQfinish(Conn(pending_));
    pending_ = nullptr;
    return Step::kFailed;
  }
  switch (PQconnectPoll(Conn(pending_))) {
    case PGRES_POLLING_READING:
      pending_read_ = true;
      return Step::kPending;
    case PGRES_POLLING_WRITING:
      pending_read_ = false;
      return Step::kPending;
    case PGRES_POLLING_OK:
      break;
    default: {
      if (failure) *failure = {TrimMessage(PQerrorMessage(Conn(pending_))), SQLITE_CANTOPEN};
      PQfinish(Conn(pending_));
      pending_ = nullptr;
      return Step::kFailed;
    }
  }
  if (conn_) PQfinish(Conn(conn_));
  conn_ = std::exchange(pending_, nullptr);
  lost_ = false;
  prepared_.clear();
  prepared_count_ = 0;
  prepared_stale_ = false;
  return Established(failure) ? Step::kDone : Step::kFailed;
}

bool PgConnection::Connected() const {
  std::lock_guard lock(mutex_);
  return conn_ && PQstatus(Conn(conn_)) == CONNECTION_OK;
}

PgFailure PgConnection::FailureOf(const void* result) {
  PgFailure f;
  const char* state = result ? PQresultErrorField(Result(result), PG_DIAG_SQLSTATE) : nullptr;
  f.code = CodeOfState(state);
  const char* message = result ? PQresultErrorMessage(Result(result)) : nullptr;
  f.message = TrimMessage(message && *message ? message : PQerrorMessage(Conn(conn_)));
  if (!Connected()) f.code = SQLITE_IOERR;
  // A connection failure (class 08) or the server ending the session (shut
  // down, crashed, starting up): the session is over even when libpq has
  // not yet seen the socket close.
  const std::string_view s = state ? state : "";
  if (!Connected() || s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03") MarkLost();
  return f;
}

bool PgConnection::PreparedName(const std::string& sql, std::string* name, PgFailure* failure) {
  name->clear();
  if (prepared_stale_ && !TransactionFailed()) {
    prepared_stale_ = false;
    if (prepared_count_ > 0) {
      PGresult* r = PQexec(Conn(conn_), "deallocate all");
      if (r) PQclear(r);
    }
    prepared_.clear();
    prepared_count_ = 0;
  }
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    // Seen once: sent unnamed, as a statement run once costs no extra
    // round trip for preparing it.
    if (prepared_.size() >= static_cast<size_t>(kMaxPrepared) * 4) {
      std::erase_if(prepared_, [](const auto& entry) { return entry.second.empty(); });
      if (prepared_.size() >= static_cast<size_t>(kMaxPrepared) * 4) return true;
    }
    prepared_.emplace(sql, std::string());
    return true;
  }
  if (!it->second.empty()) {
    *name = it->second;
    return true;
  }
  if (prepared_count_ >= kMaxPrepared || prepared_stale_) return true;
  const std::string fresh = "kestrin_" + std::to_string(++next_name_);
  PgFailure bound;
  PGresult* r = Await(PQsendPrepare(Conn(conn_), fresh.c_str(), sql.c_str(), 0, nullptr) == 1, &bound);
  const bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok && failure) *failure = bound.message.empty() ? FailureOf(r) : bound;
  if (r) PQclear(r);
  if (!ok) return false;
  it->second = fresh;
  ++prepared_count_;
  *name = fresh;
  return true;
}

void PgConnection::NoteSchemaChange(std::string_view) {
  if (prepared_count_ > 0) prepared_stale_ = true;
}

void PgConnection::Forget(const std::string& sql) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) return;
  if (!it->second.empty()) {
    // Dropped on the server at the next "deallocate all"; its name is not
    // used again.
    --prepared_count_;
  }
  prepared_.erase(it);
}

void PgConnection::NoteChanges(const void* result) {
  const char* tuples = PQcmdTuples(const_cast<PGresult*>(Result(result)));
  changes_ = tuples && *tuples ? std::atoi(tuples) : 0;
}

PGresult* PgConnection::Await(bool sent, PgFailure* failure) {
  PGconn* conn = Conn(conn_);
  auto give_up = [&](const std::string& message) -> PGresult* {
    // Mid-statement the session cannot be used again: it counts as lost,
    // and its owner connects again as after any other loss.
    SendCancel(conn);
    PQfinish(conn);
    conn_ = nullptr;
    MarkLost();
    if (failure) *failure = {message, SQLITE_IOERR};
    return nullptr;
  };
  if (!sent) {
    if (failure) *failure = FailureOf(nullptr);
    if (failure && failure->message.empty()) failure->message = TrimMessage(PQerrorMessage(conn));
    return nullptr;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(statement_bound_seconds_);
  // Sending may itself wait on a full socket.
  while (PQflush(conn) == 1) {
    pollfd p{PQsocket(conn), POLLOUT | POLLIN, 0};
    ::poll(&p, 1, 200);
    if (PQconsumeInput(conn) == 0) break;
    if (auto* test = InterruptTest().load(); test && test()) return give_up("等待数据库服务器时程序被要求退出");
    if (statement_bound_seconds_ > 0 && Clock::now() >= deadline)
      return give_up("数据库服务器" + std::to_string(statement_bound_seconds_) + "秒内没有应答");
    if (refuse_while_lost_ && ServerKnownLost(conninfo_)) return give_up(kServerLostText);
  }
  while (PQisBusy(conn)) {
    pollfd p{PQsocket(conn), POLLIN, 0};
    const int ready = ::poll(&p, 1, 200);
    if (ready > 0 && PQconsumeInput(conn) == 0) break;  // the connection failed: PQgetResult says how
    if (ready != 0) continue;
    if (auto* test = InterruptTest().load(); test && test()) return give_up("等待数据库服务器时程序被要求退出");
    if (statement_bound_seconds_ > 0 && Clock::now() >= deadline)
      return give_up("数据库服务器" + std::to_string(statement_bound_seconds_) + "秒内没有应答");
    // Another connection found the server lost meanwhile: one that must
    // not wait on it stops waiting now rather than at its bound.
    if (refuse_while_lost_ && ServerKnownLost(conninfo_)) return give_up(kServerLostText);
  }
  // As PQexec: the last result of the statements sent.
  PGresult* last = nullptr;
  while (PGresult* r = PQgetResult(conn)) {
    if (last) {
      // An error result is the one to keep.
      const ExecStatusType s = PQresultStatus(last);
      if (s == PGRES_FATAL_ERROR) {
        PQclear(r);
        continue;
      }
      PQclear(last);
    }
    last = r;
    if (PQstatus(conn) != CONNECTION_OK) break;
  }
  return last;
}

bool PgConnection::Execute(std::string_view sql, PgFailure* failure) {
  std::lock_guard lock(mutex_);
  if (RefuseWhileServerLost(failure)) return false;
  if (!conn_) {
    if (failure) *failure = {"database server is not connected", SQLITE_IOERR};
    return false;
  }
  const std::string text(sql);
  PgFailure bound;
  PGresult* r = Await(PQsendQuery(Conn(conn_), text.c_str()) == 1, &bound);
  if (!r && !bound.message.empty()) {
    if (failure) *failure = bound;
    return false;
  }
  const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
  if (!KeepsSchema(text, true)) NoteSchemaChange(text);
  if (ok)
    NoteChanges(r);
  else if (failure)
    *failure = FailureOf(r);
  if (r) PQclear(r);
  return ok;
}

std::unique_ptr<PgStatement> PgConnection::Prepare(std::string_view sql) {
  std::vector<std::string> names;
  std::string text = TranslateParameters(sql, &names);
  return std::make_unique<PgStatement>(this, std::move(text), std::move(names));
}

bool PgConnection::InTransaction() const {
  std::lock_guard lock(mutex_);
  if (!conn_) return false;
  const PGTransactionStatusType s = PQtransactionStatus(Conn(conn_));
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

bool PgConnection::TransactionFailed() const {
  std::lock_guard lock(mutex_);
  return conn_ && PQtransactionStatus(Conn(conn_)) == PQTRANS_INERROR;
}

int64_t PgConnection::LastInsertId() {
  std::lock_guard lock(mutex_);
  if (!conn_) return 0;
  // lastval(): the value the session's last insert drew from an id sequence.
  // Inside a failed transaction it cannot run, and there is no new row then.
  // A savepoint keeps a session without such an insert (lastval fails)
  // from failing the caller's transaction.
  if (TransactionFailed()) return 0;
  const bool guarded = InTransaction();
  if (guarded) Execute("savepoint kestrin_lastval", nullptr);
  PGresult* r = PQexec(Conn(conn_), "select lastval()");
  int64_t id = 0;
  const bool ok = r && PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
  if (ok) id = std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10);
  if (r) PQclear(r);
  if (guarded) Execute(ok ? "release savepoint kestrin_lastval" : "rollback to savepoint kestrin_lastval", nullptr);
  return id;
}

}  // namespace kestrin::storage
