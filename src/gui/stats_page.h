// The window's 统计 page: the browser console's 总览 and 方案 figures and
// charts (Qt Charts), read from the counters kept as the work happens, so it
// opens as fast at a million articles as at ten. It reads through the
// window's own connection and refreshes itself while it is shown.
#pragma once

#include <QWidget>

#include <cstdint>
#include <string>
#include <vector>

class QChartView;
class QComboBox;
class QLabel;
class QTableWidget;
class QTimer;

namespace kestrin::storage {
class Database;
}

namespace kestrin::gui {

// What the page shows, as read from the counters.
struct StatsFigures {
  int64_t queued = 0, posted = 0, failed = 0, doubt = 0;
  std::vector<std::string> minuteLabels;  // the last 60 minutes, "HH:MM"
  std::vector<int64_t> perMinute;         // posts in each
  struct Plan {
    int id = 0;
    std::string name;
    bool ticked = false;
    int64_t queued = 0, today = 0, week = 0, doubt = 0;
    std::string failed;  // "cause：n" lines, empty when none failed
    int64_t listlast = 0, restuntil = 0;  // seconds since the epoch; 0 none
  };
  std::vector<Plan> plans;
  // Posted and failed per hour over 24 hours and per day over 30 days, of
  // the chosen plan or (0) of every plan together.
  std::vector<std::string> hourLabels, dayLabels;
  std::vector<int64_t> hourPosted, hourFailed, dayPosted, dayFailed;
  int64_t now = 0;
  std::string error;  // the database's word when a read failed
};

// Reads the figures; false (with `out.error`) when the counters could not
// be read, the figures then holding what could.
bool ReadStatsFigures(storage::Database& db, int chosen_plan, StatsFigures& out);

class StatsPage : public QWidget {
  Q_OBJECT
 public:
  StatsPage(storage::Database& db, QWidget* parent = nullptr);

  // Reads the counters again and redraws.
  void Refresh();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  storage::Database& db_;
  QLabel *queued_, *posted_, *failed_, *doubt_, *error_;
  QChartView *per_minute_, *per_hour_, *per_day_;
  QTableWidget* plans_;
  QComboBox* chosen_;
  QTimer* timer_;
};

// Shows the page of `parent` (made on first use) and brings it to the front.
StatsPage* ShowStatsPage(storage::Database& db, QWidget* parent);

}  // namespace kestrin::gui
