// Which database this machine uses, as the window's 基本设置 remembers it in
// the data folder: KS.db there (no file, the default) or a PostgreSQL server
// (the file "database.conf", mode 0600, a line "server=postgresql://…"; never
// a password). Read at each start; --db and KESTRIN_DB given on start win.
#pragma once

#include <string>

namespace kestrin::run {

inline constexpr const char* kDatabaseChoiceFileName = "database.conf";

// Why `name` cannot be used as the server's connection string, in Chinese;
// empty when it can (postgresql://… or postgres://… without a password).
std::string ServerNameProblem(const std::string& name);

struct DatabaseChoice {
  std::string server;  // the remembered server; empty: KS.db
  std::string error;   // the file could not be read, or names no usable server
};

DatabaseChoice ReadDatabaseChoice(const std::string& data_dir);

// Remembers `server` for the next start (empty: KS.db, and the file goes).
// The file is replaced whole (a new file renamed over it), mode 0600. False
// with *error saying why; the server's name is checked first.
bool WriteDatabaseChoice(const std::string& data_dir, const std::string& server, std::string* error);

}  // namespace kestrin::run
