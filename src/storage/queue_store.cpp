#include "storage/queue_store.h"

#include "storage/database.h"

namespace kestrin::storage {
namespace {

// The advisory lock under which a server's list pages are queued one at a
// time (beside the schema's and the timetable's locks).
constexpr int64_t kQueueLockKey = 0x4B53'0003;

}  // namespace

bool SaveUrllist(Database& db, int rule_id, std::string_view urllist) {
  Statement st = db.Prepare("update rule_c set Urllist=:Urllist where id=:id");
  st.Bind("Urllist", urllist).Bind("id", rule_id);
  return st.Exec();
}

bool SaveAutoListStart(Database& db, int rule_id, std::string_view start) {
  Statement st = db.Prepare("update rule_c set autoliststart=:start where id=:id");
  st.Bind("start", start).Bind("id", rule_id);
  return st.Exec();
}

bool SwitchAutoListOff(Database& db, int rule_id) {
  Statement st = db.Prepare("update rule_c set autolist=0 where id=:id");
  st.Bind("id", rule_id);
  return st.Exec();
}

DuplicateTest DuplicateTestOf(int chkmode) {
  switch (chkmode) {
    case 0: return DuplicateTest::kLink;
    case 1: return DuplicateTest::kTitle;
    case 2: return DuplicateTest::kBoth;
    default: return chkmode < 0 ? DuplicateTest::kLink : DuplicateTest::kNone;
  }
}

namespace {

// Links and titles are compared without regard to ASCII letter case (NOCASE),
// each query answered by one index: list(link collate nocase) or
// list(title collate nocase); the plan condition is tested on the few rows
// that index finds. The "+" keeps SQLite from taking list(planid,
// actionflag) instead, which would walk every row of the plan.
const char* DuplicateSqlite(DuplicateTest test, bool selfchk) {
  switch (test) {
    case DuplicateTest::kLink:
      return selfchk ? "select 1 from list where +planid=:planid and link=:link collate nocase limit 1"
                     : "select 1 from list where link=:link collate nocase limit 1";
    case DuplicateTest::kTitle:
      return selfchk
                 ? "select 1 from list where +planid=:planid and title=:title collate nocase limit 1"
                 : "select 1 from list where title=:title collate nocase limit 1";
    case DuplicateTest::kBoth:
      return selfchk ? "select 1 from list where +planid=:planid and link=:link collate nocase "
                       "and title=:title collate nocase limit 1"
                     : "select 1 from list where link=:link collate nocase "
                       "and title=:title collate nocase limit 1";
    case DuplicateTest::kNone:
      break;
  }
  return nullptr;
}

// The server's form: the same comparisons through the expression indexes on
// lower(… collate "C") (ASCII letters only, as NOCASE).
const char* DuplicatePostgres(DuplicateTest test, bool selfchk) {
  switch (test) {
    case DuplicateTest::kLink:
      return selfchk ? "select 1 from list where planid=:planid and lower(link collate \"C\")="
                       "lower(cast(:link as text) collate \"C\") limit 1"
                     : "select 1 from list where lower(link collate \"C\")=lower(cast(:link as text) collate \"C\") "
                       "limit 1";
    case DuplicateTest::kTitle:
      return selfchk ? "select 1 from list where planid=:planid and lower(title collate \"C\")="
                       "lower(cast(:title as text) collate \"C\") limit 1"
                     : "select 1 from list where lower(title collate \"C\")="
                       "lower(cast(:title as text) collate \"C\") limit 1";
    case DuplicateTest::kBoth:
      return selfchk ? "select 1 from list where planid=:planid and lower(link collate \"C\")="
                       "lower(cast(:link as text) collate \"C\") and lower(title collate \"C\")="
                       "lower(cast(:title as text) collate \"C\") limit 1"
                     : "select 1 from list where lower(link collate \"C\")=lower(cast(:link as text) collate \"C\") "
                       "and lower(title collate \"C\")=lower(cast(:title as text) collate \"C\") limit 1";
    case DuplicateTest::kNone:
      break;
  }
  return nullptr;
}

const char* DuplicateSql(const Database& db, DuplicateTest test, bool selfchk) {
  return db.is_server() ? DuplicatePostgres(test, selfchk) : DuplicateSqlite(test, selfchk);
}

}  // namespace

struct QueueBatch::Impl {
  explicit Impl(Database& d) : db(d), transaction(d, true) {}
  Database& db;
  Transaction transaction;
  const char* exists_sql = nullptr;
  bool setup_ok = false;
  std::optional<Statement> exists;
  std::optional<Statement> insert;
  int planid = 0;
  bool selfchk = false;
  bool failed = false;
};

QueueBatch::QueueBatch(Database& db, int planid, int chkmode, bool selfchk)
    : impl_(std::make_unique<Impl>(db)), test_(DuplicateTestOf(chkmode)) {
  impl_->planid = planid;
  impl_->selfchk = selfchk;
  if (!impl_->transaction.active()) {
    error_ = DescribeFailure(db.error_code(), db.error());
    impl_->failed = true;
    return;
  }
  // The duplicate test and the insert must be one step, as on KS.db, where
  // the batch holds the file's write lock: on a server two machines (or a
  // list step that outlived its lease beside its successor) would each find
  // a link missing and each queue it, READ COMMITTED seeing neither's rows.
  // A unique index cannot say it, since each plan's chkmode and selfchk
  // choose what counts as the same article; so the batches take turns under
  // one transaction-scoped advisory lock. A batch is one list page, short;
  // each statement after the lock sees every batch committed before.
  if (db.is_server() && !db.Execute("select pg_advisory_xact_lock(" + std::to_string(kQueueLockKey) + ")")) {
    error_ = DescribeFailure(db.error_code(), db.error());
    impl_->failed = true;
    impl_->transaction.Rollback();
    return;
  }
  impl_->exists_sql = DuplicateSql(db, test_, selfchk);
  if (impl_->exists_sql) {
    impl_->exists.emplace(db.Prepare(impl_->exists_sql));
    if (!impl_->exists->ok()) error_ = impl_->exists->error();
  }
  impl_->insert.emplace(db.Prepare(
      "insert into list(planid,listlink,title,link,litpic,chkflag,actionflag) "
      "values(:planid,:listlink,:title,:link,:litpic,0,0)"));
  if (!impl_->insert->ok() && error_.empty()) error_ = impl_->insert->error();
  impl_->setup_ok = error_.empty();
}

QueueBatch::~QueueBatch() = default;

bool QueueBatch::ok() const {
  return impl_->setup_ok && !impl_->failed && impl_->transaction.active();
}

bool QueueBatch::failed() const { return impl_->failed; }

void QueueBatch::Fail(int error_code, const std::string& message) {
  if (impl_->failed) return;
  impl_->failed = true;
  error_ = DescribeFailure(error_code, message);
  // SQLite may have rolled back only the failing statement: end the whole
  // transaction, so that no row of the batch stays.
  impl_->transaction.Rollback();
}

std::optional<bool> QueueBatch::Exists(std::string_view link, std::string_view title) {
  if (test_ == DuplicateTest::kNone) return false;
  if (impl_->failed || !ok() || !impl_->exists || !impl_->exists->ok()) return true;
  Statement& st = *impl_->exists;
  st.Reset();
  if (impl_->selfchk) st.Bind("planid", impl_->planid);
  if (test_ != DuplicateTest::kTitle) st.Bind("link", link);
  if (test_ != DuplicateTest::kLink) st.Bind("title", title);
  if (st.Step()) {
    st.Reset();
    return true;
  }
  if (!st.error().empty()) {
    Fail(st.error_code(), st.error());
    return true;
  }
  st.Reset();
  return false;
}

bool QueueBatch::Insert(std::string_view listlink, std::string_view title, std::string_view link,
                        std::string_view litpic) {
  if (impl_->failed || !ok() || !impl_->insert || !impl_->insert->ok()) return false;
  Statement& st = *impl_->insert;
  st.Reset();
  st.Bind("planid", impl_->planid)
      .Bind("listlink", listlink)
      .Bind("title", title)
      .Bind("link", link)
      .Bind("litpic", litpic);
  bool done = st.Exec();
  if (!done) Fail(st.error_code(), st.error());
  st.Reset();
  return done;
}

bool QueueBatch::Commit() {
  if (impl_->failed) return false;
  if (!impl_->transaction.active()) {
    error_ = "no transaction";
    return false;
  }
  if (impl_->transaction.Commit()) return true;
  impl_->failed = true;
  error_ = DescribeFailure(impl_->db.error_code(), impl_->db.error());
  return false;
}

void QueueBatch::Rollback() { impl_->transaction.Rollback(); }

}  // namespace kestrin::storage
