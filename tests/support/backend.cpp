#include "support/backend.h"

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
  std::string name = server.NewDatabase(test ? test->name() : "db");
  if (name.empty()) ADD_FAILURE() << "cannot create a test database: " << server.error();
  return name;
}

::testing::AssertionResult OpenNewDatabase(Backend backend, const TempDir& dir, storage::Database& db, bool schema) {
  const std::string name = NewDatabaseName(backend, dir);
  if (name.empty()) return ::testing::AssertionFailure() << "no database";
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

}  // namespace kestrin::test
