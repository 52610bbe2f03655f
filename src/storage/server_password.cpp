/*
 * Holds server passwords in memory keyed by connection string, with all access under one mutex; a
 * replaced or forgotten password is zeroed before its storage is released, while lookups return a
 * copy.
 */
#include "storage/server_password.h"

#include <sqlite3.h>
#include <string.h>

#include <map>
#include <mutex>

namespace kestrin::storage {
namespace {

std::mutex g_mutex;

std::map<std::string, std::string>& Kept() {
  // Allocated once and never destroyed, so the map outlives other static objects.
  static auto* kept = new std::map<std::string, std::string>;
  return *kept;
}

void Clear(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

void KeepServerPassword(const std::string& conninfo, std::string password) {
  std::lock_guard lock(g_mutex);
  std::string& slot = Kept()[conninfo];
  // Wipes the old password's bytes before the move overwrites them.
  Clear(slot);
  slot = std::move(password);
}

std::optional<std::string> KeptServerPassword(const std::string& conninfo) {
  std::lock_guard lock(g_mutex);
  auto it = Kept().find(conninfo);
  if (it == Kept().end()) return std::nullopt;
  return it->second;
}

void ForgetServerPassword(const std::string& conninfo) {
  std::lock_guard lock(g_mutex);
  auto it = Kept().find(conninfo);
  if (it == Kept().end()) return;
  Clear(it->second);
  Kept().erase(it);
}

// Only SQLITE_AUTH counts as a request for a password.
bool WantsPassword(int error_code) { return error_code == SQLITE_AUTH; }

}  // namespace kestrin::storage
