// The console's locks: the password kept as an Argon2id hash (libsodium),
// sessions named by random tokens in HttpOnly, SameSite=Strict cookies, a
// CSRF token per session that every action must carry, and failed logins
// made to wait longer each time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kestrin::console {

// The Argon2id hash of a password in libsodium's string form; empty when
// hashing failed (out of memory).
std::string HashPassword(const std::string& password);
// True when `password` matches `hash` (compared in constant time).
bool CheckPassword(const std::string& hash, const std::string& password);
// A random token: 32 bytes in hex.
std::string RandomToken();
// Constant-time comparison of two tokens.
bool SameToken(const std::string& a, const std::string& b);

// The metrics token as stored (a BLAKE2b hash in hex: the token is random
// and long, so a slow hash adds nothing), and its check.
std::string HashMetricsToken(const std::string& token);
bool CheckMetricsToken(const std::string& stored_hash, const std::string& token);

struct ConsoleSession {
  std::string csrf;
  std::chrono::steady_clock::time_point expires;
  std::string password_hash;  // the password in force when it was opened
};

class Sessions {
 public:
  explicit Sessions(std::chrono::seconds life = std::chrono::hours(12)) : life_(life) {}
  static constexpr size_t kMaxSessions = 4096;
  // A new session under the password in force (its stored hash, empty
  // without one): its cookie token and its CSRF token.
  std::pair<std::string, std::string> Open(const std::string& password_hash);
  // The session's CSRF token while the session lives and the password it
  // was opened under is still the one in force: setting or changing the
  // password ends every earlier session.
  std::optional<std::string> Find(const std::string& token, const std::string& password_hash);
  void Close(const std::string& token);

 private:
  std::mutex mutex_;
  std::chrono::seconds life_;
  std::map<std::string, ConsoleSession> sessions_;
};

// After a wrong password a client address may try again only 1 s, 2 s,
// 4 s ... up to 30 s later; a try before then is refused without looking at
// the password, and a success clears the address. Nobody is kept waiting on
// a server thread: a burst of wrong logins cannot hold the console's
// threads.
class LoginThrottle {
 public:
  static constexpr size_t kMaxAddresses = 4096;
  // How long this address must still wait before its password is looked at;
  // zero when it may try now.
  std::chrono::milliseconds WaitLeft(const std::string& address);
  // A wrong password: how long the address now waits before its next try.
  std::chrono::milliseconds Failed(const std::string& address);
  void Succeeded(const std::string& address);
  // Set shorter in tests of other things.
  void SetFirstDelay(std::chrono::milliseconds first) { first_ = first; }

 private:
  struct Address {
    int failures = 0;
    std::chrono::steady_clock::time_point not_before;
  };
  std::mutex mutex_;
  std::map<std::string, Address> addresses_;
  std::chrono::milliseconds first_{1000};
};

}  // namespace kestrin::console
