/*
 * Hashes and checks the console password, makes random tokens and compares them in constant time,
 * all through libsodium, and keeps two mutex-guarded maps: live sessions keyed by cookie token,
 * and failed-login waits keyed by client address. Each libsodium entry point here first calls
 * SodiumReady, which initialises the library once per process. Sessions::Open prunes and caps its
 * map before adding, and Find ties each session to the password hash it was opened under. A login
 * handler is expected to ask LoginThrottle::WaitLeft before looking at a password, then report
 * Failed or Succeeded.
 */
#include "console/console_auth.h"

#include <sodium.h>

#include <algorithm>

namespace kestrin::console {
namespace {

// The function-local static runs sodium_init exactly once, even with concurrent first callers; a
// failed start is remembered, and hashing and checking then give up.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string HashPassword(const std::string& password) {
  if (!SodiumReady()) return {};
  // crypto_pwhash_str writes a NUL-terminated string into this buffer, so returning it builds the
  // std::string from that C string.
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return {};
  return out;
}

bool CheckPassword(const std::string& hash, const std::string& password) {
  if (!SodiumReady() || hash.empty()) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string RandomToken() {
  SodiumReady();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  // 64 hex digits for the 32 bytes, plus the terminating NUL that sodium_bin2hex writes.
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

bool SameToken(const std::string& a, const std::string& b) {
  SodiumReady();
  // An empty first argument never matches, so an empty stored value rejects every token. Lengths
  // are compared first because sodium_memcmp compares a fixed count of bytes.
  return !a.empty() && a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HashMetricsToken(const std::string& token) {
  if (!SodiumReady()) return {};
  unsigned char hash[32];
  // Unkeyed (null key, length 0) BLAKE2b with a 32-byte digest, so the same token always gives the
  // same stored hex.
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
  char hex[sizeof hash * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return hex;
}

bool CheckMetricsToken(const std::string& stored_hash, const std::string& token) {
  return !token.empty() && SameToken(stored_hash, HashMetricsToken(token));
}

std::pair<std::string, std::string> Sessions::Open(const std::string& password_hash) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Expired sessions are swept on every Open; Find also drops them one at a time as they are met.
  std::erase_if(sessions_, [now](const auto& s) { return s.second.expires < now; });
  // Visitors on loopback without a password each get a session: a flood of
  // them gives up the oldest rather than memory.
  while (sessions_.size() >= kMaxSessions) {
    // Every session gets the same life_, so the earliest expiry is the session opened longest ago.
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                   [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    sessions_.erase(oldest);
  }
  std::string token = RandomToken(), csrf = RandomToken();
  // With the default 12-hour life, a session opened now expires 12 hours from now, whatever its
  // later use.
  sessions_[token] = {csrf, now + life_, password_hash};
  return {token, csrf};
}

std::optional<std::string> Sessions::Find(const std::string& token, const std::string& password_hash) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  // The mismatching session is erased, not just refused: once the password changes, changing it
  // back does not revive it.
  if (it->second.expires < std::chrono::steady_clock::now() || it->second.password_hash != password_hash) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second.csrf;
}

void Sessions::Close(const std::string& token) {
  std::lock_guard lock(mutex_);
  sessions_.erase(token);
}

std::chrono::milliseconds LoginThrottle::WaitLeft(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = addresses_.find(address);
  if (it == addresses_.end()) return std::chrono::milliseconds(0);
  const auto left = it->second.not_before - std::chrono::steady_clock::now();
  // Rounded up, so 0.3 ms still left reports 1 ms rather than zero; a past deadline reports zero,
  // never a negative wait.
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(0));
}

std::chrono::milliseconds LoginThrottle::Failed(const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Addresses quiet for ten minutes start again from the first wait; a
  // flood of addresses gives up the quietest rather than memory.
  std::erase_if(addresses_, [now](const auto& a) { return a.second.not_before + std::chrono::minutes(10) < now; });
  // Eviction runs only for an address not yet in the map, so a known address keeps its failure
  // count.
  if (!addresses_.contains(address))
    while (addresses_.size() >= kMaxAddresses)
      addresses_.erase(std::min_element(addresses_.begin(), addresses_.end(), [](const auto& a, const auto& b) {
        return a.second.not_before < b.second.not_before;
      }));
  Address& a = addresses_[address];
  // With first_ at 1000 ms, failures 1 to 5 give 1, 2, 4, 8 and 16 s. From the sixth on, n stays
  // at 6, so the shift stays small and the 32 s result is cut to 30 s.
  const int n = std::min(++a.failures, 6);
  const auto wait = std::min(first_ * (1 << (n - 1)), std::chrono::milliseconds(30000));
  a.not_before = now + wait;
  return wait;
}

void LoginThrottle::Succeeded(const std::string& address) {
  std::lock_guard lock(mutex_);
  addresses_.erase(address);
}

}  // namespace kestrin::console
