// Run state shared between the run thread and the fronts: the stop flag and
// ResponseTimer are atomics, so a stop pressed in the window (or a SIGTERM in
// the headless program) reaches a running step at its next check. A wait
// that sleeps until something happens (a transfer waiting on its sockets)
// registers a waker, which every stop calls, so that it needs no timer to
// notice the stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace kestrin::run {

class RunState {
 public:
  // Stop flag: set by the stop button, program exit or a signal.
  void RequestStop() {
    stop_.store(true, std::memory_order_relaxed);
    WakeWaiters();
  }
  void ClearStop() { stop_.store(false, std::memory_order_relaxed); }
  bool StopRequested() const { return stop_.load(std::memory_order_relaxed); }

  // ResponseTimer: seconds counted by the one-second tick while counting is
  // on; waits for the network and for workers compare it with readtimeout.
  void StartResponseTimer() {
    response_timer_.store(0, std::memory_order_relaxed);
    counting_.store(true, std::memory_order_relaxed);
  }
  void StopResponseTimer() { counting_.store(false, std::memory_order_relaxed); }
  bool ResponseTimerCounting() const { return counting_.load(std::memory_order_relaxed); }
  int ResponseTimer() const { return response_timer_.load(std::memory_order_relaxed); }
  // Called once a second by the tick.
  void CountResponseSecond() {
    if (counting_.load(std::memory_order_relaxed)) response_timer_.fetch_add(1, std::memory_order_relaxed);
  }
  // Progress restarts the count without switching it.
  void ResetResponseTimer() { response_timer_.store(0, std::memory_order_relaxed); }

  // Busy flag: a step is running. BeginWork and EndWork bracket every step;
  // EndWork also sets the stop flag, so that a wait outside a step returns.
  bool Busy() const { return busy_.load(std::memory_order_relaxed); }
  void BeginWork() {
    busy_.store(true, std::memory_order_relaxed);
    stop_.store(false, std::memory_order_relaxed);
  }
  void EndWork() {
    stop_.store(true, std::memory_order_relaxed);
    busy_.store(false, std::memory_order_relaxed);
    WakeWaiters();
  }

  // Wakers: called (on the stopping thread, under the registry's lock) by
  // every RequestStop and EndWork, after the flag is set. A waker must be
  // quick and must not touch the registry; it usually pokes a poll or a
  // condition that its owner sleeps on, and the owner then reads the flag.
  // Removal waits for a waker running on another thread, so after
  // RemoveStopWaker returns the waker is never called again.
  using StopWaker = std::function<void()>;
  std::uint64_t AddStopWaker(StopWaker waker) {
    std::lock_guard lock(wakers_mutex_);
    const std::uint64_t id = ++last_waker_;
    wakers_.emplace(id, std::move(waker));
    return id;
  }
  void RemoveStopWaker(std::uint64_t id) {
    std::lock_guard lock(wakers_mutex_);
    wakers_.erase(id);
  }
  // Sleeps for `duration` unless a stop comes first (at once when one was
  // already asked for); true when the whole time passed without a stop.
  template <class Rep, class Period>
  bool SleepUnlessStopped(std::chrono::duration<Rep, Period> duration) {
    std::unique_lock lock(wakers_mutex_);
    return !stopped_.wait_for(lock, duration, [this] { return StopRequested(); });
  }

  // A step could not write what it had to (a full disk, a lock, a read-only
  // file). Stays set for the run, so that its end can say so.
  void NoteWriteFailure() { write_failed_.store(true, std::memory_order_relaxed); }
  bool WriteFailed() const { return write_failed_.load(std::memory_order_relaxed); }
  // The failure was the database server going away, which the run waits
  // out: not a failure of the run.
  void ClearWriteFailure() { write_failed_.store(false, std::memory_order_relaxed); }

 private:
  void WakeWaiters() {
    std::lock_guard lock(wakers_mutex_);
    for (auto& [id, waker] : wakers_) waker();
    stopped_.notify_all();
  }

  std::mutex wakers_mutex_;
  std::condition_variable stopped_;  // SleepUnlessStopped sleeps on it
  std::map<std::uint64_t, StopWaker> wakers_;
  std::uint64_t last_waker_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> counting_{false};
  std::atomic<int> response_timer_{0};
  std::atomic<bool> write_failed_{false};
};

}  // namespace kestrin::run
