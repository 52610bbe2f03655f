// Timed plans: a plan may carry a daily time window and a set of weekdays.
// While its window is open the plan is ticked and automatic work is kept on;
// when the window closes the plan is unticked again and, when it was the
// plan being worked on, the run moves on to the next ticked plan.
//
// The check runs on the controller's tick (every tenth), so it is called on
// the thread that ticks. The clock is injectable: tests set the hour of day
// and the weekday without waiting.
//
// On a database server several machines share the plans, and the timetable
// runs on one of them at a time: the check goes on only while this program
// holds the server's session advisory lock kTimetableLockKey, tried at each
// check on a connection of the timetable's own (so it is used on the ticking
// thread alone). The server lets it go when the program ends or its
// connection dies, and the next check of another machine takes it. On KS.db
// nothing of this happens.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::storage {
struct TRDATABASE;
class Database;
}

namespace kestrin::run {

class Controller;

// The advisory lock key of the machine that runs the timetable.
inline constexpr int64_t kTimetableLockKey = 0x4B53'0002;

// A timetable as a plan's autotime holds it: start time ";" end time ";"
// and the chosen weekdays as ",n,n," (1 Sunday ... 7 Saturday).
struct TimeWindow {
  int start = 0;  // seconds after midnight
  int end = 0;    // seconds after midnight, up to kEndOfDay; the window is [start, end)
  std::string weekdays;
};

// The end of the day, as an end time "24:00" says it: a window that ends
// there stays open through 23:59:59.
inline constexpr int kEndOfDay = 24 * 3600;

// Reads a time of day written "H:MM" or "H:MM:SS" (hours 0 to 23) as seconds
// after midnight.
std::optional<int> ParseTimeOfDay(std::string_view text);
// An end time: a time of day, or "24:00" / "24:00:00" for the end of the day
// (kEndOfDay).
std::optional<int> ParseEndTime(std::string_view text);

// Splits autotime at ";" (empty pieces dropped, each trimmed). Nothing unless
// exactly three pieces result and both times can be read (the end may be
// "24:00").
std::optional<TimeWindow> ParseTimeWindow(std::string_view autotime);

// Open when start <= time of day < end and the weekday list holds
// "," + weekday + ",". An end at or before the start is never open.
// weekday: 1 Sunday ... 7 Saturday.
bool WindowOpen(const TimeWindow& window, int seconds_of_day, int weekday);
bool WindowOpen(const TimeWindow& window, const std::tm& local);

class Timetable {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // settings: timeplans is read and runplans kept there (so a settings
  // reload empties it).
  Timetable(storage::Database& db, storage::TRDATABASE& settings, Controller& controller);
  ~Timetable();
  Timetable(const Timetable&) = delete;
  Timetable& operator=(const Timetable&) = delete;

  void SetClock(Clock clock) { clock_ = std::move(clock); }
  // Limits the check to these plans (the headless program's --plan list);
  // nothing: every timed plan.
  void SetOnly(std::optional<std::vector<int>> ids) { only_ = std::move(ids); }
  // On a server (db.is_server()): the server's connection string, for the
  // timetable's own connection, opened at the first check and again at a
  // check after it failed. Checks read plans through it and hold the lock
  // on it.
  void SetServer(std::string database) { server_ = std::move(database); }

  // The timetable check: for each timed plan whose window is open, ticks it
  // (through the plan check) and switches automatic work on; for each plan
  // the check had found open whose window has closed, unticks it and, when
  // it is the current plan, moves the run to the next ticked plan. A plan
  // that cannot be loaded, is no longer timed, or whose timetable cannot be
  // read is skipped without a message.
  void Check();

  // The check in two halves, for a front whose ticking thread must not wait
  // on a server: Read, on a thread that may wait, asks the database (on a
  // server: the timetable's lock on its own connection, then the plans);
  // Apply, on the ticking thread, acts on the answer. Check() is
  // Apply(Read(TimedPlans())). One Read at a time, and never beside Check.
  enum class Holding { kUnknown, kHeld, kOther, kFailed };
  struct Reading {
    Holding holding = Holding::kUnknown;  // on a server; kUnknown on KS.db
    std::string cause;                    // why the lock could not be asked about
    // Each timed plan that could be read and still is timed, with its window.
    std::vector<std::pair<int, TimeWindow>> windows;
  };
  Reading Read(const std::vector<int>& ids);
  void Apply(const Reading& reading);

  // The timed plans the check looks at (timeplans, within SetOnly).
  std::vector<int> TimedPlans() const;
  // The check found this plan's window open and has not seen it close yet.
  bool Inside(int id) const;
  // This program holds the timetable's lock (on a server), as the last
  // check found.
  bool HoldsLock() const { return holding_ == Holding::kHeld; }

 private:
  void Enter(int id);
  void Leave(int id);
  // On a server: takes or keeps the lock; what the server answered (cause:
  // why it could not be asked).
  Holding HoldTimetable(std::string& cause);
  // The line when what the lock's answer changes, and the plans this
  // program's timetable ticked go when it no longer holds it. True while
  // it holds it.
  bool FollowHolding(Holding now, const std::string& cause);
  // Unticks the plans this program's timetable ticked (another machine runs
  // them now).
  void LeaveAll();
  storage::Database& PlanDb();

  storage::Database& db_;
  storage::TRDATABASE& settings_;
  Controller& controller_;
  Clock clock_;
  std::optional<std::vector<int>> only_;
  std::string server_;
  std::unique_ptr<storage::Database> own_;  // the timetable's connection to server_
  Holding holding_ = Holding::kUnknown;
};

}  // namespace kestrin::run
