#include "storage/write_gate.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kestrin::storage {
namespace {

// Tells the processor this is a wait loop (it yields to the other hardware
// thread of its core and saves power meanwhile).
inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

std::shared_ptr<WriteGate> WriteGate::ForFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  static std::mutex registry_mutex;
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<WriteGate>> registry;
  std::lock_guard lock(registry_mutex);
  // Gates of files no connection has open any more go as others come.
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<WriteGate>& slot = registry[{st.st_dev, st.st_ino}];
  std::shared_ptr<WriteGate> gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<WriteGate>();
    slot = gate;
  }
  return gate;
}

bool WriteGate::Take(const std::shared_ptr<WriteGate>& gate, std::chrono::milliseconds timeout, Turn& turn) {
  turn.End();
  if (!gate) return true;
  const std::thread::id self = std::this_thread::get_id();
  // Only this thread ever stores its own id, so a relaxed read of it is exact.
  if (gate->owner_.load(std::memory_order_relaxed) == self) return true;
  if (!gate->TryEnter() && !gate->Spin() && !gate->Wait(timeout)) return false;
  gate->owner_.store(self, std::memory_order_relaxed);
  turn = Turn(gate);
  return true;
}

bool WriteGate::TryEnter() {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  NoteWriter();
  return true;
}

void WriteGate::NoteWriter() {
  const auto now = std::chrono::steady_clock::now();
  const std::thread::id self = std::this_thread::get_id();
  RecentWriter* slot = &recent_[0];
  int recent = 0;
  bool noted = false;
  for (RecentWriter& w : recent_) {
    if (!noted && w.id == self) {
      w.at = now;
      noted = true;
    }
    if (w.at < slot->at) slot = &w;  // the oldest, taken over when this thread has none
    if (w.id != std::thread::id() && now - w.at < kRecent) ++recent;
  }
  if (!noted) {
    if (slot->id == std::thread::id() || now - slot->at >= kRecent) ++recent;
    *slot = {self, now};
  }
  recent_writers_.store(recent, std::memory_order_relaxed);
}

bool WriteGate::Spin() {
  // One waiter at a time spins; the others sleep at once, so that several
  // spinners never take the processor from the writer they wait for.
  static const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // One writer more than the processors is let in: a program's occasional
  // writer (the heartbeat, the work log's table) beside workers that fill them.
  if (recent_writers_.load(std::memory_order_relaxed) > processors + 1) return false;
  if (spinning_.exchange(true, std::memory_order_acquire)) return false;
  const auto until = std::chrono::steady_clock::now() + kSpin;
  bool taken = false;
  while (!taken) {
    for (int i = 0; i < 64 && !(taken = TryEnter()); ++i) Pause();
    if (taken || std::chrono::steady_clock::now() >= until) break;
  }
  spinning_.store(false, std::memory_order_release);
  return taken;
}

bool WriteGate::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ++sleepers_;
  const bool free = freed_.wait_for(lock, timeout, [this] { return !held_; });
  --sleepers_;
  if (!free) return false;
  held_ = true;
  NoteWriter();
  return true;
}

void WriteGate::Leave() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    wake = sleepers_ > 0;
  }
  if (wake) freed_.notify_one();
}

void WriteGate::Turn::End() {
  if (!gate_) return;
  gate_->owner_.store(std::thread::id(), std::memory_order_relaxed);
  gate_->Leave();
  gate_.reset();
}

}  // namespace kestrin::storage
