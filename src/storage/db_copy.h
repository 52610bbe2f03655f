// Copies one database whole into another (a KS.db onto a server, or a
// server back into a file): every table, row and column, ids included, in
// one transaction on the target.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "storage/database.h"

namespace kestrin::storage {

struct CopyResult {
  bool ok = false;
  // Why it failed, in the user's words.
  std::string message;
  // Rows copied, table by table, in copy order.
  std::vector<std::pair<std::string, int64_t>> rows;
};

// The tables a copy carries, in the order it carries them.
const std::vector<std::string>& CopiedTables();

// Brings the target's schema up to date, then copies. A target that already
// holds rules, groups, plans or articles is refused unless `replace`, which
// empties it first (in the same transaction). Nothing of the target changes
// when the copy fails.
CopyResult CopyDatabase(Database& from, Database& to, bool replace);

}  // namespace kestrin::storage
