// The main window: the plan tree with its tick marks, the control panel, the
// current plan's article queue, the five log panes, the status bar and the
// notification-area icon. Steps run on the controller's run thread; the
// window only sends commands and shows what comes back through the bridges.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>
#include <vector>

#include "gui/aux_windows.h"
#include "demo/demo_site.h"
#include "gui/demo_summary_window.h"
#include "widgets/help_window.h"
#include "gui/grid_script.h"
#include "run/controller.h"
#include "run/log_sink.h"
#include "run/plan_set.h"
#include "run/reconnect.h"
#include "run/timetable.h"
#include "run/worker_pool.h"
#include "storage/tree_store.h"

class QAction;
class QDialog;
class QLabel;
class QLocale;
class QProgressBar;
class QPushButton;
class QTableView;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace kestrin::run {
struct Session;
}
namespace kestrin::storage {
class Database;
}
namespace kestrin::editors {
class GroupTree;
}

namespace kestrin::gui {

class ArticleModel;
class CollectServices;
class LogBridge;
class LogPanes;
class RunBridge;

// Orders plans as the tree shows them: groups by name, then plans by name,
// both compared in the given locale's collation.
void SortPlanNodes(std::vector<run::PlanNode>& nodes, const QLocale& locale);

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  struct Options {
    bool run_thread = true;         // false: steps run inline (tests)
    bool timer = true;              // false: tests call Tick() themselves
    std::string autostart_path;     // empty: the user's autostart folder
    std::string executable;         // empty: this program
  };
  // view_db: a connection of the window's own for its grids (the run thread
  // uses the session's).
  MainWindow(run::Session& session, storage::Database& view_db, Options options,
             QWidget* parent = nullptr);
  ~MainWindow() override;

  // Shown, restored and raised: what a second start of the program asks for.
  void BringToFront() { ShowWindow(); }

  // The rest of start-up once the window exists: restore the ticks, honour
  // automatic start, show the icon and its balloon, then the window unless it
  // starts minimised to the notification area.
  void StartUp();

  // Fills the plan tree (LoadPlanCheckTree); ticks follow the plan set.
  void LoadPlanCheckTree();
  // 刷新方案列表 (F5): reads the plans again after they changed elsewhere.
  void ReloadPlans();
  // The one-second tick.
  void Tick();
  // Waits until no step runs or waits (tests; shutdown).
  void WaitForSteps();
  // Refuses with a message box while a step runs; true when refused.
  bool RefuseWhileBusy();

  // Commands (buttons, menus, grid).
  void StartAuto();
  void StopWork();
  void CollectNow();
  void ProcessNow();
  void ProcessRow(int row);
  void OpenUnpublished();
  void OpenPublished();
  void OpenSettings();
  // The rule trees of one kind (cj, key, post) and the plan editor; `select`
  // the rule to show first (0: the one last clicked).
  void OpenRuleTree(storage::TreeKind kind, int64_t select = 0);
  void OpenPlanEditor();
  void ToggleAuto();
  void SetGridScript(GridScript script);
  // 帮助 → 演示方案: starts the demo's loopback sites inside the program
  // (once), adds the demo's rules and plan to this database (asking first
  // when it already holds plans), ticks the plan and starts automatic work.
  void OpenDemo();
  // The demo's summary window, once its queue was done (null before).
  DemoSummaryWindow* demo_summary() const { return demo_summary_.data(); }

  run::Controller& controller() { return controller_; }
  // The workers automatic work runs on (null with one worker on a file).
  const run::WorkerPool* pool() const { return pool_.get(); }
  // The HTTP client and synonym worker the collection stages use.
  CollectServices& services() { return *services_; }
  run::PlanSet& plans() { return plans_; }
  // The timetable check the tick runs (tests set its clock).
  run::Timetable& timetable() { return timetable_; }
  run::LogSink& log() { return log_; }
  LogPanes* panes() const { return panes_; }
  QTreeWidget* tree() const { return tree_; }
  QTableView* grid() const { return grid_; }
  ArticleModel* grid_model() const { return model_; }
  widgets::HelpWindow* help() const { return help_; }
  QSystemTrayIcon* tray() const { return tray_; }
  GridScript grid_script() const { return script_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildMenus();
  void BuildTray();
  QWidget* BuildLeftColumn();
  QWidget* BuildRightColumn();
  void ApplyButtons();
  void RefreshGridRows();
  // A worker queued links: the grid adds the rows its filter selects.
  void TakeNewGridRows();
  void ReopenQueue(bool open, const QString& plan);
  void PaintCurrentPlan(const QString& id);
  void OnTreeItemChanged(QTreeWidgetItem* item, int column);
  QTreeWidgetItem* PlanItem(int id) const;
  void OnTreeSelection(QTreeWidgetItem* item);
  void SetAllTicks(bool ticked);
  void OpenLink(int row);
  void ShowWindow();
  // After a step: when the demo's queue is done, automatic work stops and
  // the summary shows.
  void CheckDemoDone();
  struct DemoEnd;
  // The demo's summary and plan, read on `db` (any thread).
  static DemoEnd ReadDemoEnd(storage::Database& db, int plan, const demo::DemoSites& sites,
                             const demo::DemoTargetCounts& before);
  void ShowDemoEnd(const DemoEnd& end);
  // On a server: the window's own connections that were lost connect again,
  // a step at a time, once the server is known to answer.
  void MendConnections();
  // Makes the worker pool match the setting workers (none for one worker on
  // a file database), unless its workers still run: then false.
  bool MatchWorkers();
  // Shows a rule or plan editor modally, or says why it cannot open.
  void ShowEditor(QDialog& editor, const editors::GroupTree* tree);
  template <typename Window>
  void RunModal(Window& window, bool closes_queue);

  run::Session& session_;
  storage::Database& view_db_;
  Options options_;
  run::LogSink log_;
  run::PlanSet plans_;
  run::Controller controller_;
  run::Timetable timetable_;
  std::unique_ptr<CollectServices> services_;  // after the controller, gone before it
  std::unique_ptr<run::RunThread> run_thread_;
  // With the setting workers above 1: automatic work runs on these workers.
  std::unique_ptr<run::WorkerPool> pool_;
  int shown_busy_ = -1;
  RunBridge* run_bridge_ = nullptr;
  LogBridge* log_bridge_ = nullptr;
  UpdateChecker updates_;
  GridScript script_ = GridScript::kGb2312;
  bool was_busy_ = false;
  bool informing_ = false;  // a plan check's message box is showing
  bool closing_ = false;
  bool tree_ready_ = false;

  QTreeWidget* tree_ = nullptr;
  QLabel* response_ = nullptr;
  QPushButton *btn_auto_ = nullptr, *btn_stop_ = nullptr, *btn_dol_ = nullptr, *btn_dof_ = nullptr;
  QTableView* grid_ = nullptr;
  ArticleModel* model_ = nullptr;
  LogPanes* panes_ = nullptr;
  QLabel* status_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QTimer* timer_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QAction* tray_auto_ = nullptr;
  QAction* reload_ = nullptr;
  AboutBox* about_ = nullptr;
  widgets::HelpWindow* help_ = nullptr;
  class UnpublishedWindow* unpublished_ = nullptr;
  class PublishedWindow* published_ = nullptr;
  std::unique_ptr<demo::DemoSites> demo_;  // the demo's sites, once started
  int demo_plan_ = 0;                     // the plan OpenDemo added in this run
  bool demo_watch_ = false;               // the demo runs: its end shows the summary
  int demo_list_pages_ = 0;               // list pages the demo's source had served at its start
  demo::DemoTargetCounts demo_target_before_;  // what the demo's target had received at its start
  QPointer<DemoSummaryWindow> demo_summary_;  // gone when closed
  // On a server: the timer's reads and the wait for a lost server (last, so
  // that it stops before anything its jobs use goes).
  std::unique_ptr<class ServerReader> reader_;
  bool grid_read_pending_ = false;  // a read of the grid's rows is with the reader
  bool grid_read_again_ = false;    // and another was asked for meanwhile
  bool new_rows_pending_ = false;  // the same for the rows workers queued
  bool new_rows_again_ = false;
  bool demo_check_pending_ = false;
  bool timetable_pending_ = false;  // a timetable check's reads are with the reader
};

}  // namespace kestrin::gui
