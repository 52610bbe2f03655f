// SQL behind the settings record (all SQL lives in storage/).
#pragma once

#include "run/settings.h"
#include "storage/database.h"

namespace kestrin::storage {

void ReadSettings(Database& db, run::TRDATABASE& settings);
void WriteSelections(Database& db, const run::TRDATABASE& settings);

}  // namespace kestrin::storage
