/*
 * Counts fetches per host across the process and makes callers wait for a free slot. HostKeyOf
 * turns an address into the counting key. Take, under the single mutex, finds or creates the
 * host's entry and waits on its condition variable until a slot frees, the stop flag answers true,
 * or the deadline passes. The Slot it returns gives the slot back through Give when it is
 * released, moved over or destroyed. Entries live only while a fetch is in flight or waiting, and
 * rests_ separately keeps per-host rest deadlines.
 */
#include "run/host_slots.h"

#include <algorithm>
#include <cctype>

namespace kestrin::run {
namespace {

// How often a waiting request looks at its stop flag by itself; a stop
// that calls WakeWaiters (every HTTP client's does) is seen at once.
constexpr auto kStopPoll = std::chrono::milliseconds(100);

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string HostKeyOf(std::string_view url) {
  std::string scheme = "http";
  std::string_view rest = url;
  // Without "://" the whole text is read as host and port with scheme http, so
  // "Example.com:8080/x" gives "example.com:8080".
  if (const std::size_t sep = url.find("://"); sep != std::string_view::npos) {
    scheme = Lower(url.substr(0, sep));
    rest = url.substr(sep + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // rfind drops the user information even when it contains '@' itself.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed address keeps its colons: "[::1]:8443" gives host "[::1]" and port "8443". An
  // unclosed bracket gives no key.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return {};
  std::string key = Lower(host);
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  if (!port.empty()) {
    key += ':';
    key += port;
  }
  return key;
}

HostSlots& HostSlots::Shared() {
  // The function-local static is built on first use, and its initialisation is thread-safe.
  static HostSlots slots;
  return slots;
}

HostSlots::Slot::Slot(Slot&& other) noexcept : owner_(other.owner_), host_(other.host_) {
  other.owner_ = nullptr;
  other.host_ = nullptr;
}

HostSlots::Slot& HostSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The slot this one holds is given back before it takes over the other's, so none is leaked.
    Release();
    owner_ = other.owner_;
    host_ = other.host_;
    other.owner_ = nullptr;
    other.host_ = nullptr;
  }
  return *this;
}

void HostSlots::Slot::Release() {
  // Both pointers are cleared afterwards, so a second Release or the destructor never gives the
  // slot back twice.
  if (host_ && owner_) owner_->Give(host_);
  host_ = nullptr;
  owner_ = nullptr;
}

HostSlots::Slot HostSlots::Take(const std::string& key, int limit, const std::function<bool()>& stopped,
                                Clock::time_point deadline, Outcome& outcome) {
  Slot slot;
  outcome = Outcome::kTaken;
  // An empty key counts nothing: the slot is not held, and the outcome is still kTaken.
  if (key.empty()) return slot;
  limit = std::max(limit, 1);
  std::unique_lock<std::mutex> lock(mutex_);
  // operator[] inserts an empty pointer for a new key. The key is copied into the entry because
  // Give erases by it.
  std::unique_ptr<Host>& entry = hosts_[key];
  if (!entry) {
    entry = std::make_unique<Host>();
    entry->key = key;
  }
  Host* host = entry.get();
  if (host->busy >= limit) {
    // The entry stays while anyone waits on it, so the pointer holds.
    ++host->waiting;
    while (host->busy >= limit) {
      if (stopped && stopped()) {
        outcome = Outcome::kStopped;
        break;
      }
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        outcome = Outcome::kTimedOut;
        break;
      }
      // The wait is capped at kStopPoll so stopped() is asked at least every 100 ms even without a
      // notify; "deadline - now" keeps it from sleeping past the deadline. Spurious wakeups just
      // run the loop again.
      host->freed.wait_for(lock, std::min<Clock::duration>(kStopPoll, deadline - now));
    }
    --host->waiting;
    if (outcome != Outcome::kTaken) {
      // A waiter leaving without a slot removes an entry nobody else uses; Give would never see it
      // to erase it.
      if (host->busy == 0 && host->waiting == 0) hosts_.erase(key);
      return slot;
    }
  }
  ++host->busy;
  slot.owner_ = this;
  slot.host_ = host;
  return slot;
}

// The host pointer stays valid because its entry is erased only when busy and waiting are both
// zero, and this slot still counts in busy.
void HostSlots::Give(Host* host) {
  std::lock_guard<std::mutex> lock(mutex_);
  --host->busy;
  if (host->waiting > 0)
    host->freed.notify_all();  // waiters may hold different limits: each looks again
  else if (host->busy == 0)
    hosts_.erase(hosts_.find(host->key));  // by position: the key lives in the entry
}

void HostSlots::WakeWaiters() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [key, host] : hosts_)
    if (host->waiting > 0) host->freed.notify_all();
}

int HostSlots::InFlight(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = hosts_.find(key);
  return it == hosts_.end() ? 0 : it->second->busy;
}

void HostSlots::Rest(const std::string& key, int64_t until) {
  if (key.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A new entry starts at 0, so the first Rest stores until; a later, smaller until leaves it
  // unchanged.
  int64_t& end = rests_[key];
  end = std::max(end, until);
}

int64_t HostSlots::RestingUntil(const std::string& key, int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = rests_.find(key);
  if (it == rests_.end()) return 0;
  if (it->second > now) return it->second;
  // A rest that has passed is forgotten only here, when it is asked about.
  rests_.erase(it);
  return 0;
}

}  // namespace kestrin::run
