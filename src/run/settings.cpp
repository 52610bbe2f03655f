/*
 * Thin wrappers that pass the settings record to storage's read and write routines.
 */
#include "run/settings.h"

#include "storage/settings_store.h"

namespace kestrin::run {

void LoadSettings(storage::Database& db, TRDATABASE& s) { storage::ReadSettings(db, s); }

void SaveSelections(storage::Database& db, const TRDATABASE& s) { storage::WriteSelections(db, s); }

}  // namespace kestrin::run
