#include "run/timetable.h"

#include <algorithm>

#include "run/controller.h"
#include "run/log_sink.h"
#include "run/plan_set.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "storage/records.h"

namespace kestrin::run {
namespace {

bool Digits(std::string_view text, size_t min, size_t max) {
  return text.size() >= min && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int Number(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// runplans is kept as "," + id + "," + id + "," ...: membership is a search
// for "," + id + ",".
std::string Marker(int id) { return "," + std::to_string(id) + ","; }

}  // namespace

std::optional<int> ParseTimeOfDay(std::string_view text) {
  std::string trimmed = storage::TrimText(text);
  std::string_view t = trimmed;
  std::vector<std::string_view> parts;
  while (true) {
    size_t colon = t.find(':');
    parts.push_back(t.substr(0, colon));
    if (colon == std::string_view::npos) break;
    t.remove_prefix(colon + 1);
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  if (!Digits(parts[0], 1, 2) || !Digits(parts[1], 2, 2)) return std::nullopt;
  if (parts.size() == 3 && !Digits(parts[2], 2, 2)) return std::nullopt;
  const int hours = Number(parts[0]), minutes = Number(parts[1]);
  const int seconds = parts.size() == 3 ? Number(parts[2]) : 0;
  if (hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  return hours * 3600 + minutes * 60 + seconds;
}

std::optional<int> ParseEndTime(std::string_view text) {
  const std::string trimmed = storage::TrimText(text);
  if (trimmed == "24:00" || trimmed == "24:00:00") return kEndOfDay;
  return ParseTimeOfDay(trimmed);
}

std::optional<TimeWindow> ParseTimeWindow(std::string_view autotime) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= autotime.size()) {
    size_t end = autotime.find(';', start);
    if (end == std::string_view::npos) end = autotime.size();
    std::string piece = storage::TrimText(autotime.substr(start, end - start));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    start = end + 1;
  }
  if (pieces.size() != 3) return std::nullopt;
  std::optional<int> from = ParseTimeOfDay(pieces[0]);
  std::optional<int> to = ParseEndTime(pieces[1]);
  if (!from || !to) return std::nullopt;
  return TimeWindow{*from, *to, pieces[2]};
}

bool WindowOpen(const TimeWindow& window, int seconds_of_day, int weekday) {
  // The day list holds digits and commas only, so matching it without
  // regard to case is a plain search.
  return seconds_of_day >= window.start && seconds_of_day < window.end &&
         window.weekdays.find(Marker(weekday)) != std::string::npos;
}

bool WindowOpen(const TimeWindow& window, const std::tm& local) {
  return WindowOpen(window, local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec,
                    local.tm_wday + 1);
}

Timetable::Timetable(storage::Database& db, storage::TRDATABASE& settings, Controller& controller)
    : db_(db), settings_(settings), controller_(controller) {
  clock_ = [] { return std::chrono::system_clock::now(); };
}

Timetable::~Timetable() = default;

storage::Database& Timetable::PlanDb() { return own_ && own_->is_open() ? *own_ : db_; }

Timetable::Holding Timetable::HoldTimetable(std::string& cause) {
  std::optional<int64_t> held;
  if (!own_) own_ = std::make_unique<storage::Database>();
  if (!own_->is_open() && !own_->Open(server_, storage::Database::Mode::kReadWrite)) {
    cause = own_->error();
    own_->Close();
  } else {
    // The lock's question is small: a server that leaves it unanswered for
    // 10 s counts as lost, and the next check asks again on a new
    // connection. (The window's reader, which runs the check there, is not
    // held up longer than by its own reads.)
    own_->SetStatementBound(10);
    // Held already (pg_locks of this session) or taken now; trying again
    // while holding would stack the lock, so it is looked up first.
    const std::string key = std::to_string(kTimetableLockKey);
    held = own_->QueryInt(
        "select case when exists (select 1 from pg_locks where locktype = 'advisory' and granted"
        " and pid = pg_backend_pid() and classid = " + std::to_string(kTimetableLockKey >> 32) +
        " and objid = " + std::to_string(kTimetableLockKey & 0xffffffff) +
        " and objsubid = 1) then 1 when pg_try_advisory_lock(" + key + ") then 1 else 0 end");
    if (!held) {
      cause = own_->error();
      // A connection that failed is opened afresh at the next check; its
      // lock, if any, went with it.
      own_->Close();
    }
  }
  return !held ? Holding::kFailed : *held == 1 ? Holding::kHeld : Holding::kOther;
}

bool Timetable::FollowHolding(Holding now, const std::string& cause) {
  if (now != holding_) {
    const std::string shown = storage::MaskedDatabaseName(server_);
    if (now == Holding::kHeld)
      controller_.WriteLog(Pane::kWork, "提示：本机开始执行定时方案（数据库服务器 " + shown + " 上同时只有一台机器执行定时方案）",
                           Colour::kGreen);
    else if (now == Holding::kOther)
      controller_.WriteLog(Pane::kWork, "提示：定时方案由另一台机器执行，本机不执行；那台机器停止后由本机接替",
                           Colour::kGreen);
    else
      controller_.WriteLog(Pane::kWork, "错误：无法确认本机能否执行定时方案（" + shown + ": " + cause +
                                            "），暂不执行定时方案，下次检查时再试",
                           Colour::kRed);
    // Plans this machine's timetable ticked go to the machine that holds it.
    if (holding_ == Holding::kHeld) LeaveAll();
  }
  holding_ = now;
  return now == Holding::kHeld;
}

void Timetable::LeaveAll() {
  for (int id : ParsePlanIds(settings_.runplans)) {
    Leave(id);
    controller_.SetPlanTick(id, false);
    controller_.PlanWindowClosed(id);
  }
}

std::vector<int> Timetable::TimedPlans() const {
  std::vector<int> ids = ParsePlanIds(settings_.timeplans);
  if (only_)
    std::erase_if(ids, [this](int id) { return std::find(only_->begin(), only_->end(), id) == only_->end(); });
  return ids;
}

bool Timetable::Inside(int id) const { return settings_.runplans.find(Marker(id)) != std::string::npos; }

void Timetable::Enter(int id) {
  if (Inside(id)) return;  // in runplans once, however many checks find it open
  if (settings_.runplans.empty()) settings_.runplans = ",";
  settings_.runplans += std::to_string(id) + ",";
}

void Timetable::Leave(int id) {
  const std::string marker = Marker(id);
  for (size_t at; (at = settings_.runplans.find(marker)) != std::string::npos;)
    settings_.runplans.replace(at, marker.size(), ",");
}

void Timetable::Check() {
  const std::vector<int> ids = TimedPlans();
  if (ids.empty()) return;
  Apply(Read(ids));
}

Timetable::Reading Timetable::Read(const std::vector<int>& ids) {
  Reading reading;
  if (ids.empty()) return reading;
  if (!server_.empty()) {
    reading.holding = HoldTimetable(reading.cause);
    if (reading.holding != Holding::kHeld) return reading;
  }
  storage::Database& db = PlanDb();
  for (int id : ids) {
    // The plan is read afresh each time: a changed timetable counts from the
    // next check, a plan no longer timed (or gone) is skipped.
    storage::TRDataPlan plan;
    storage::LoadPlan(db, plan, std::to_string(id));
    if (!plan.loaded || !plan.istime) continue;
    if (std::optional<TimeWindow> window = ParseTimeWindow(plan.autotime))
      reading.windows.emplace_back(id, *window);
  }
  return reading;
}

void Timetable::Apply(const Reading& reading) {
  if (!server_.empty() && !FollowHolding(reading.holding, reading.cause)) return;
  const std::time_t now = std::chrono::system_clock::to_time_t(clock_());
  std::tm local{};
  localtime_r(&now, &local);
  for (const auto& [id, window] : reading.windows) {
    if (WindowOpen(window, local)) {
      Enter(id);
      controller_.SetPlanTick(id, true);
      controller_.SetAutoMode(true);
    } else if (Inside(id)) {
      Leave(id);
      controller_.SetPlanTick(id, false);
      controller_.PlanWindowClosed(id);
    }
  }
}

}  // namespace kestrin::run
