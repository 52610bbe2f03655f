// SQL behind the settings record (all SQL lives in storage/).
#pragma once

#include "storage/settings.h"
#include "storage/database.h"

#include <string>
#include <utility>
#include <vector>

namespace kestrin::storage {

void ReadSettings(Database& db, storage::TRDATABASE& settings);
void WriteSelections(Database& db, const storage::TRDATABASE& settings);

// Every setting of the catalogue that the table has, by column name, with its
// stored value as text (booleans 0/1, a null number empty). Empty when the
// table has no row.
std::vector<std::pair<std::string, std::string>> ReadSettingColumns(Database& db);
// Stores one setting whose value CheckSettingValue has accepted (inserting the
// row when the table is empty). False with `error` set when it failed.
bool WriteSettingColumn(Database& db, const storage::SettingInfo& info, const std::string& value,
                        std::string* error = nullptr);

}  // namespace kestrin::storage
