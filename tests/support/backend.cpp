/*
 * Gives each test a fresh, empty database of either backend: a file path for SQLite, or a new
 * database on the shared PostgreSQL server named after the running test. OpenNewDatabase opens it
 * and can lay down the schema, while TestSql and NoCaseLess smooth over differences between the
 * two dialects.
 */
#include "support/backend.h"

#include <algorithm>
#include <cctype>

#include "storage/schema.h"
#include "support/pg_server.h"

namespace kestrin::test {

std::string NewDatabaseName(Backend backend, const TempDir& dir, const std::string& file) {
  if (backend == Backend::kSqlite) return dir.File(file);
  PgServer& server = PgServer::Shared();
  if (!server.running()) {
    ADD_FAILURE() << "no PostgreSQL server for the tests: " << server.error();
    return {};
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test there is no test info, so the database is named from "db".
  std::string name = server.NewDatabase(test ? test->name() : "db");
  if (name.empty()) ADD_FAILURE() << "cannot create a test database: " << server.error();
  return name;
}

::testing::AssertionResult OpenNewDatabase(Backend backend, const TempDir& dir, storage::Database& db, bool schema,
                                           std::string* name_out) {
  const std::string name = NewDatabaseName(backend, dir);
  if (name.empty()) return ::testing::AssertionFailure() << "no database";
  // Set before opening, so the caller gets the name even when Open fails.
  if (name_out) *name_out = name;
  if (!db.Open(name)) return ::testing::AssertionFailure() << "cannot open " << name << ": " << db.error();
  if (!schema) return ::testing::AssertionSuccess();
  if (db.is_server()) {
    storage::UpgradeResult r = storage::PrepareServerSchema(db);
    if (!r.ok) return ::testing::AssertionFailure() << r.message;
  } else if (!storage::CreateSchema(db)) {
    return ::testing::AssertionFailure() << "cannot create the schema: " << db.error();
  }
  return ::testing::AssertionSuccess();
}

std::string TestSql(const storage::Database& db, std::string sql) {
  if (!db.is_server()) return sql;
  // The two-argument form must go first, or the next loop would turn char(13,10) into chr(13,10).
  // 11 and 5 are the lengths of the matched text; each search restarts at the front and still
  // ends, because no replacement contains "char(".
  for (size_t at; (at = sql.find("char(13,10)")) != std::string::npos;) sql.replace(at, 11, "(chr(13)||chr(10))");
  for (size_t at; (at = sql.find("char(")) != std::string::npos;) sql.replace(at, 5, "chr(");
  return sql;
}

bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The cast keeps bytes above 0x7F from reaching tolower as negative values; "ID" and "id"
    // compare as equal.
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace kestrin::test
