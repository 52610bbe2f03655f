// The two storage backends as a test parameter: a KS.db file in a temporary
// folder, or a database of its own on the test program's PostgreSQL server.
// Suites written once run on both, as ".../Sqlite" and ".../Postgres".
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "storage/database.h"
#include "support/temp_dir.h"

namespace kestrin::test {

enum class Backend { kSqlite, kPostgres };

inline void PrintTo(Backend backend, std::ostream* os) {
  *os << (backend == Backend::kSqlite ? "Sqlite" : "Postgres");
}

inline auto AllBackends() { return ::testing::Values(Backend::kSqlite, Backend::kPostgres); }

inline std::string BackendCaseName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSqlite ? "Sqlite" : "Postgres";
}

// Where a new empty database of the backend is: a file in `dir`, or a new
// database on the server (its URI); empty, with a test failure, when the
// server cannot give one.
std::string NewDatabaseName(Backend backend, const TempDir& dir, const std::string& file = "KS.db");

// Opens a new empty database of the backend and, when `schema`, creates the
// current schema in it (on a server as the program does at start); `name`,
// when given, receives its name (for further connections).
::testing::AssertionResult OpenNewDatabase(Backend backend, const TempDir& dir, storage::Database& db,
                                           bool schema = true, std::string* name = nullptr);

// A test's SQLite statement in the backend's dialect, for the functions
// tests use to build rows: char(13,10) and char(n) become chr(…).
std::string TestSql(const storage::Database& db, std::string sqlite_sql);

// Orders column names without regard to ASCII letter case (the server gives
// them lower-cased).
struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

}  // namespace kestrin::test
