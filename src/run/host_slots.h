// How many fetches one host gets at once across the whole program. Every
// HTTP client of the process takes a slot of the request's host before the
// request goes out and gives it back when it ends, so several run threads
// with a client each never press one site harder than the setting hostlimit
// allows, while different sites are served side by side.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrin::run {

// The key a host is counted under: "host:port" in lower case, without scheme
// or user information, the port the address names or its scheme's default
// (80, 443 for https). Empty when the address names no host. A request
// through a proxy counts toward the host it asks for.
std::string HostKeyOf(std::string_view url);

class HostSlots {
 public:
  using Clock = std::chrono::steady_clock;

  // The process's one counter, shared by every client.
  static HostSlots& Shared();

  HostSlots() = default;
  HostSlots(const HostSlots&) = delete;
  HostSlots& operator=(const HostSlots&) = delete;

  struct Host {
    std::string key;
    int busy = 0;     // slots taken
    int waiting = 0;  // requests waiting for one
    std::condition_variable freed;
  };

  // A taken slot; given back when it goes out of scope.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { Release(); }
    bool held() const { return host_ != nullptr; }
    void Release();

   private:
    friend class HostSlots;
    HostSlots* owner_ = nullptr;
    Host* host_ = nullptr;
  };

  enum class Outcome { kTaken, kStopped, kTimedOut };

  // Waits until `key` has fewer than `limit` fetches in flight (a limit
  // below 1 counts as 1) and takes a slot. The wait ends without a slot when
  // `stopped` answers true (asked every few milliseconds) or at `deadline`;
  // `outcome` says which. An empty key takes an unlimited slot at once.
  Slot Take(const std::string& key, int limit, const std::function<bool()>& stopped, Clock::time_point deadline,
            Outcome& outcome);

  // Makes every waiting Take look at its stop flag again now. A stop sets
  // the flag first, then calls this: a wait never sleeps through it.
  void WakeWaiters();

  // Fetches of `key` in flight now.
  int InFlight(const std::string& key) const;

  // A host that answered 429/503 rests: no step of any plan that reaches it
  // starts before `until` (seconds since the epoch, on the clock the run's
  // leases use). A later end replaces an earlier one, never the reverse.
  void Rest(const std::string& key, int64_t until);
  // When `key`'s rest ends, or 0 when it does not rest at `now` (a rest that
  // has passed is forgotten).
  int64_t RestingUntil(const std::string& key, int64_t now);

 private:
  void Give(Host* host);

  mutable std::mutex mutex_;
  // Only hosts with a fetch in flight or waiting have an entry.
  std::unordered_map<std::string, std::unique_ptr<Host>> hosts_;
  // Hosts resting, and until when; kept apart from hosts_, whose entries
  // live only while a fetch is in flight.
  std::unordered_map<std::string, int64_t> rests_;
};

}  // namespace kestrin::run
