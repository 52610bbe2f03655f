// Passwords the user typed for a database server (the window's password
// dialog, the terminal prompt of kestrin-cli), kept in this process's memory
// only: never in a file, a line or a command line. Every later connection to
// the same connection string (the window's grids, the workers, a reconnect)
// gives it to libpq. A password from libpq's own PGPASSFILE / ~/.pgpass needs
// none of this.
#pragma once

#include <optional>
#include <string>

namespace kestrin::storage {

// Keeps `password` for connections to exactly `conninfo`, replacing one kept
// before (whose bytes are cleared).
void KeepServerPassword(const std::string& conninfo, std::string password);
// The password kept for `conninfo`, if any.
std::optional<std::string> KeptServerPassword(const std::string& conninfo);
// Clears the password kept for `conninfo` (a wrong one is not tried again).
void ForgetServerPassword(const std::string& conninfo);

}  // namespace kestrin::storage

namespace kestrin::storage {

// A failed Open's error_code() says the server asked for a password and
// none was at hand (neither in libpq's password file nor kept here).
bool WantsPassword(int error_code);

}  // namespace kestrin::storage
