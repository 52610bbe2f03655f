// Waiting for a database server that went away. A connection the server
// dropped (it stopped, restarted or crashed; the network failed) cannot be
// used again: its owner opens the database anew, after a growing delay,
// until the server answers or work stops, with a line for each try. Nothing
// is written while it waits, so no fault of the server becomes an outcome of
// an article.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "run/log_sink.h"

namespace kestrin::storage {
class Database;
}

namespace kestrin::run {

// The delay before the try numbered `attempt` (0 first): 1, 2, 4, 8, 16,
// then 30 seconds.
std::chrono::seconds ReconnectDelay(int attempt);

// The first line of a libpq message, its whitespace collapsed ("server
// closed the connection unexpectedly", "terminating connection due to
// administrator command").
std::string ShortCause(std::string_view message);

// Opens `name` (the server's connection string, shown masked) into `db`
// again after each delay, until it opens (true) or `wait` answers that work
// stops (false). `cause` is the failure that told the connection was lost.
// `line` receives each line: the loss and what happens next, each failed
// try with its cause and the next delay, and the return. `wait(d)` waits up
// to d and answers true when work stops.
bool ReopenLostServer(storage::Database& db, const std::string& name, std::string_view cause,
                      const std::function<void(const std::string&, Colour)>& line,
                      const std::function<bool(std::chrono::milliseconds)>& wait);

}  // namespace kestrin::run
