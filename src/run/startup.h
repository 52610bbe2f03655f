// Start-up and shutdown shared by the window and the headless program: find
// the data folder, open (or create) KS.db, bring its schema up to date, read
// the settings, and honour the automatic-start switch.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/settings.h"
#include "storage/database.h"

namespace kestrin::run {

// Asks for a server's password: gets the server's masked name, gives the
// password or nothing (given up).
using PasswordQuestion = std::function<std::optional<std::string>(const std::string& shown)>;

// Opens the server `server`. When it wants a password that neither libpq's
// password file nor this process holds and `ask` is set, asks once, keeps
// the answer in memory (storage/server_password.h) and tries again; a
// password that did not open it is forgotten. On failure `failure` gets the
// message in the user's words ("无法连接数据库 …：…").
bool OpenServerAsking(storage::Database& db, const std::string& server, storage::Database::Mode mode,
                      const PasswordQuestion& ask, std::string* failure);

struct StartOptions {
  std::string data_dir;            // --data-dir; empty: the usual rule
  std::vector<std::string> args;   // the program's arguments, for /auto
  // For commands that only read: an existing KS.db is opened for reading and
  // nothing is written (no upgrade, no settings, no cookie jar), so they work
  // on a read-only or locked file.
  bool read_only = false;
  // A database server's connection string (--db, KESTRIN_DB); empty: KS.db
  // in the data folder. The data folder still keeps the logs, cookies and
  // downloads of this machine.
  std::string database{};
  // Use KS.db in the data folder this time, whatever server the data folder
  // remembers (the window's way on when that server cannot be reached).
  bool local_database = false;
  // Asked when the server wants a password that libpq's password file does
  // not hold (see OpenServerAsking). The password is kept in memory for this
  // process's later connections. Unset: no question.
  PasswordQuestion ask_password{};
};

// Where the session's database was named.
enum class DatabaseSource {
  kDataFolder,  // KS.db in the data folder
  kGiven,       // --db or KESTRIN_DB
  kRemembered,  // the data folder's remembered choice (database.conf)
};

// Everything that lives for the whole run.
struct Session {
  std::string data_dir;
  // KS.db's path, or the server's connection string as given (to open more
  // connections); shown only through storage::MaskedDatabaseName.
  std::string database_path;
  std::string cookie_jar_path;
  storage::Database db;
  storage::TRDATABASE settings;
  bool created = false;                      // KS.db was made by this start
  bool read_only = false;                    // opened for reading only
  DatabaseSource database_source = DatabaseSource::kDataFolder;
  std::vector<std::string> upgrade_changes;  // what the schema upgrade did
};

struct StartResult {
  std::unique_ptr<Session> session;  // null when the start failed
  std::string message;               // why it failed (shown to the user)
  // The failure concerns a database server (not reached, refused, the
  // remembered choice unreadable): the window may offer KS.db instead.
  bool server_failed = false;
};

// An argument that, lower-cased, begins with "/auto" (or is --auto).
bool IsAutoArgument(std::string_view arg);

// Opens the database and prepares the session: the server given in
// options.database, else the one the data folder remembers (unless
// local_database), else KS.db in the data folder. A database that cannot be
// opened, written or upgraded ends the start with a message naming the file
// and its cause (read-only, locked by another program, disk full); nothing
// else runs. KS.db or cookies.txt linked to a place outside the data folder
// is refused the same way.
StartResult Start(const StartOptions& options);

// Saves what must survive the run; errors are ignored so an exit never hangs.
void Shutdown(Session& session);

}  // namespace kestrin::run
