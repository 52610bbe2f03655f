// The database schema: creation of a new KS.db and the upgrade steps that
// every start runs against older files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/database.h"

namespace kestrin::storage {

// True when the file holds no tables at all (a database just created).
bool IsEmptyDatabase(Database& db);

// Creates the seven tables with every column and default, the indexes and the
// one settings row. Returns false (with db.error()) when it cannot.
bool CreateSchema(Database& db);

struct UpgradeResult {
  bool ok = true;
  // The failing step's message (shown to the user) when !ok.
  std::string message;
  // What the upgrade changed, one line a change, for "db upgrade" to report.
  std::vector<std::string> changes;
  // Server only: the tables were created by this call; the schema version
  // the server holds afterwards.
  bool created = false;
  int version = 0;
};

// Brings an older database up to date. Steps run in order; the first failing
// step ends the upgrade with its message, and whatever earlier steps added
// stays, so the next start resumes at the failed step. Never drops a row or a
// column.
UpgradeResult SchemaUpgrade(Database& db);

// Number of upgrade steps (for tests and reports).
int UpgradeStepCount();

// The version of the schema this program makes: raised with every change of
// an upgrade step, an index or a server form.
int SchemaVersion();

// The advisory lock key under which a server's schema is created or upgraded.
inline constexpr int64_t kSchemaLockKey = 0x4B53'0001;

// A server's schema: created when the database has no tables, else upgraded
// by the same steps as a file, all in one transaction under an advisory lock,
// with the version row table kestrin_schema; nothing is done when the row
// already holds this program's version or a later one.
UpgradeResult PrepareServerSchema(Database& db);

}  // namespace kestrin::storage
