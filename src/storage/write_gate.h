// One writer at a time among this program's connections to one database
// file, waiting on a mutex.
//
// SQLite lets one connection write at a time and makes the others poll for
// the file lock from their busy handler: a worker whose claim or mark met
// another's commit slept and tried again, and on this program's short write
// transactions the sleeps (and the processor left idle meanwhile) were a
// good part of a drain with several workers. The connections of one program
// take turns here first, so a waiting writer wakes the moment the other
// commits. SQLite's own lock still decides between programs; the gate only
// orders the writers of this one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kestrin::storage {

class WriteGate {
 public:
  // The gate of the file at `path` (by its device and inode, so that two
  // names of one file share it); null when the file cannot be found.
  static std::shared_ptr<WriteGate> ForFile(const std::string& path);

  // A turn at writing, given back when it ends or is destroyed.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : gate_(std::move(other.gate_)) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        End();
        gate_ = std::move(other.gate_);
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { End(); }
    bool holds() const { return gate_ != nullptr; }
    void End();

   private:
    friend class WriteGate;
    explicit Turn(std::shared_ptr<WriteGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<WriteGate> gate_;
  };

  // Waits up to `timeout` for the turn. False when the wait ran out (another
  // connection of this program keeps writing). A thread that already has
  // the turn (writing through another connection to the same file) gets an
  // empty turn at once: it does not wait for itself, and SQLite's lock then
  // says what it says.
  static bool Take(const std::shared_ptr<WriteGate>& gate, std::chrono::milliseconds timeout, Turn& turn);

 private:
  // A writer holds the turn for a few tens of microseconds: a waiter that
  // went to sleep would often sleep longer than the wait itself, and wake
  // on a processor that sat idle meanwhile. It tries again for this long
  // first. True when it got the turn.
  //
  // That pays only while every writer has a processor of its own. With
  // more writers than processors (sixteen workers waiting on slow sites,
  // two cores) a spinner burns the time that the writer it waits for, or
  // another with work to do, would have used, and many contended turns a
  // second made spinning the largest cost of waiting workers. So a waiter
  // spins only while the threads that took a turn within `kRecent` number
  // no more than the processors and one.
  static constexpr std::chrono::microseconds kSpin{100};
  static constexpr std::chrono::milliseconds kRecent{200};
  static constexpr std::size_t kRecentSlots = 32;
  bool TryEnter();
  bool Spin();
  bool Wait(std::chrono::milliseconds timeout);
  void Leave();
  // Under mutex_: counts this thread among the recent writers.
  void NoteWriter();

  struct RecentWriter {
    std::thread::id id;
    std::chrono::steady_clock::time_point at;
  };

  std::mutex mutex_;  // guards held_, sleepers_ and recent_
  std::condition_variable freed_;
  bool held_ = false;
  int sleepers_ = 0;
  std::array<RecentWriter, kRecentSlots> recent_{};
  std::atomic<int> recent_writers_{0};
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> spinning_{false};
};

}  // namespace kestrin::storage
