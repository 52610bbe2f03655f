// The collection rule's step tests in the window: the information window
// ("信息窗") that shows a test's coloured lines, and the runner behind the
// editor's "单击测试本规则" buttons (StepTestHook). Offline tests run on the
// window thread and ask for their input with the source dialog; the online
// list tests run on a thread of their own, so the window never waits for a
// list page, and closing the information window stops them.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "collect/step_tests.h"
#include "editors/rule_tester.h"
#include "editors/step_test_request.h"
#include "run/run_state.h"
#include "storage/settings.h"

class QLabel;
class QPushButton;
class QTextEdit;

namespace kestrin::editors {

// 信息窗: the header, the rich text pane and "确定". It opens beside the
// window it belongs to when the screen has room there, else where the user
// last left one (for the program's run), else at the bottom left of the
// screen; it snaps to the screen edges and frees itself when closed.
class StepInfoWindow : public QWidget {
  Q_OBJECT
 public:
  explicit StepInfoWindow(QWidget* parent = nullptr);

  // Appends the line in its colour and scrolls to it.
  void Append(const collect::StepLine& line);
  // The busy cursor over the pane while a list page is fetched.
  void SetFetching(bool on);

  QLabel* header() const { return header_; }
  QTextEdit* pane() const { return pane_; }
  QPushButton* ok_button() const { return ok_; }

  // The colour a line is drawn in.
  static QColor ColourOf(collect::StepColour colour);

  // Places a new window: beside `owner` (right, else left; narrowed down to
  // kMinBesideWidth) when its screen has room, else at the place the user
  // last left an information window, else at the screen's bottom left, but
  // above the owner's 确定/取消 when the owner covers that corner.
  void PlaceBeside(const QWidget* owner);
  static constexpr int kMinBesideWidth = 380;
  // Where the user last left an information window (moved or closed); a
  // null point until then. Kept for the program's run.
  static QPoint& UserPlace();

 signals:
  void closing();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  QLabel* header_ = nullptr;
  QTextEdit* pane_ = nullptr;
  QPushButton* ok_ = nullptr;
  bool snapping_ = false;
  bool placing_ = false;  // our own move, not the user's
};

class StepTestRunner : public QObject {
  Q_OBJECT
 public:
  // The online tests open their own connection to `database_path` (KS.db)
  // and fetch with a copy of `settings` (taken when a test starts) and the
  // cookie jar at `cookie_jar_path`. `info_log` receives the lines meant for
  // the main window's information log (the fetch retry lines), on the window
  // thread. `settings` must outlive the runner.
  StepTestRunner(std::string database_path, const storage::TRDATABASE& settings, std::string cookie_jar_path,
                 std::function<void(const QString&)> info_log, QObject* parent = nullptr);
  ~StepTestRunner() override;

  // The StepTestHook: runs the requested test. A test asked for while one
  // runs is refused with a message.
  void Run(const StepTestRequest& request);
  // A hook that calls Run on this runner.
  StepTestHook Hook();

  bool running() const { return running_; }
  // The information window, or null while there is none.
  StepInfoWindow* info_window() const { return window_; }
  // Where the source dialog's "获取" fetches (optional).
  void SetSourceFetch(TestSourceFetch fetch) { source_fetch_ = std::move(fetch); }
  // The window the information window belongs to (the collection rule
  // editor): a modal owner would otherwise block the information window's
  // own buttons. Without one it is a window of its own.
  void SetOwner(QWidget* owner) { owner_ = owner; }

  static constexpr const char* kBusyMessage = "规则测试正在进行，请等待其结束或关闭信息窗后再试";

 signals:
  // A test ended (collect::StepEnd as int).
  void finished(int end);
  // The tidy group test refused row `row` (from 1) for its empty 原文代码;
  // the editor focuses that cell.
  void tidyRowRejected(int row);

 private:
  void RunOffline(const collect::StepTestInput& input);
  void StartOnline(const collect::StepTestInput& input);
  void OnlineDone(int end);
  // Shows a line of test `serial` unless its window was closed meanwhile.
  void Deliver(int serial, const collect::StepLine& line);
  StepInfoWindow* EnsureWindow();
  void WindowClosing();

  const std::string database_path_;
  const storage::TRDATABASE& settings_;
  const std::string cookie_jar_path_;
  std::function<void(const QString&)> info_log_;
  TestSourceFetch source_fetch_;
  net::RenderWish render_;  // the running test's
  QPointer<QWidget> owner_;

  run::RunState state_;  // the step tests' busy and stop flags
  QPointer<StepInfoWindow> window_;
  bool running_ = false;
  int serial_ = 0;         // the test running or last run
  int closed_serial_ = 0;  // lines of tests up to this one are dropped
  std::thread worker_;
};

// The request as the core takes it.
collect::StepTestInput ToStepTestInput(const StepTestRequest& request);

}  // namespace kestrin::editors
