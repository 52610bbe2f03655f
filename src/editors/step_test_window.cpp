/*
 * Runs the collection rule's step tests. StepInfoWindow draws a test's coloured lines and places
 * itself near the editor. StepTestRunner turns each StepTestRequest into a collect::StepTestInput
 * and runs it. Offline stages run to the end inside Run on the window thread. Online stages run on
 * worker_ with their own database connection and HTTP client, posting every callback back through
 * queued invokeMethod. Both kinds share state_, whose busy and stop flags are cleared when the
 * window closes. Each test takes a new serial number: lines of a test whose window was closed are
 * dropped, while a later test's first line opens a fresh window.
 */
#include "editors/step_test_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

#include "widgets/dialogs.h"
#include "net/http_client.h"
#include "run/log_sink.h"
#include "storage/database.h"

namespace kestrin::editors {

namespace {

// Pixels: a frame edge closer than this to the edge of the screen's available area is pulled onto
// it in moveEvent.
constexpr int kSnap = 50;

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// Message boxes go over whichever window is active, which may be the information window or the
// editor.
QWidget* DialogParent() { return QApplication::activeWindow(); }

}  // namespace

// ------------------------------------------------------------ 信息窗

StepInfoWindow::StepInfoWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  // The window deletes itself on close; the runner's QPointer then turns null, and EnsureWindow
  // builds a new one for the next line.
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("TFrm_info"));
  setWindowTitle(QStringLiteral("信息窗"));
  auto* layout = new QVBoxLayout(this);
  header_ = new QLabel(QStringLiteral("下栏显示步进式采集规则测试结果"), this);
  header_->setFrameShape(QFrame::Panel);
  header_->setFrameShadow(QFrame::Raised);
  header_->setMargin(4);
  layout->addWidget(header_);
  pane_ = new QTextEdit(this);
  pane_->setObjectName(QStringLiteral("memo"));
  pane_->setReadOnly(true);
  pane_->setAcceptRichText(false);
  pane_->setLineWrapMode(QTextEdit::WidgetWidth);
  layout->addWidget(pane_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  ok_ = new QPushButton(QStringLiteral("确定"), this);
  buttons->addWidget(ok_);
  layout->addLayout(buttons);
  connect(ok_, &QPushButton::clicked, this, &QWidget::close);
  resize(640, 420);
}

QColor StepInfoWindow::ColourOf(collect::StepColour colour) {
  switch (colour) {
    case collect::StepColour::kRed: return QColor(255, 0, 0);
    case collect::StepColour::kPurple: return QColor(128, 0, 128);
    case collect::StepColour::kBlue: return QColor(0, 0, 255);
    case collect::StepColour::kTeal: return QColor(0, 128, 128);
    case collect::StepColour::kMaroon: return QColor(128, 0, 0);
    case collect::StepColour::kGreen: return QColor(0, 128, 0);
    case collect::StepColour::kBlack: break;
  }
  return QColor(0, 0, 0);
}

// Writes at the end of the document, not at the user's cursor, and starts a new block for each
// line after the first. CRLF and a lone CR both become LF, so "a\r\nb" gets one break, not two.
void StepInfoWindow::Append(const collect::StepLine& line) {
  QTextCursor cursor(pane_->document());
  cursor.movePosition(QTextCursor::End);
  QTextCharFormat format;
  format.setForeground(ColourOf(line.colour));
  // Every line is a paragraph of its own; its own line breaks stay inside.
  if (!pane_->document()->isEmpty()) cursor.insertBlock();
  QString text = Q(run::ShowControls(line.text));
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  cursor.insertText(text, format);
  pane_->setTextCursor(cursor);
  pane_->ensureCursorVisible();
}

void StepInfoWindow::SetFetching(bool on) {
  if (on)
    pane_->viewport()->setCursor(Qt::BusyCursor);
  else
    pane_->viewport()->unsetCursor();
}

// Function-local static: one point shared by every information window for the rest of the process,
// null until a window is moved or closed.
QPoint& StepInfoWindow::UserPlace() {
  static QPoint place;
  return place;
}

// placing_ stays true for the whole method so that moveEvent does not record the moves made here
// as the user's place; both return paths clear it.
void StepInfoWindow::PlaceBeside(const QWidget* owner) {
  placing_ = true;
  const QWidget* window = owner ? owner->window() : nullptr;
  const bool beside = window && window->isVisible();
  const QScreen* screen = beside ? window->screen() : QApplication::primaryScreen();
  if (!screen) {
    placing_ = false;
    return;
  }
  const QRect area = screen->availableGeometry();
  bool placed = false;
  if (beside) {
    // This window is not shown yet: its frame will be like the owner's.
    const QRect owner_frame = window->frameGeometry();
    // Frame size minus client size, which is the title bar and borders; it predicts this window's
    // frame before it has one.
    const QSize extra = owner_frame.size() - window->size();
    const int least = std::max(kMinBesideWidth, minimumSizeHint().width());
    const int right_room = area.right() - owner_frame.right() - extra.width();
    const int left_room = owner_frame.left() - area.left() - extra.width();
    if (right_room >= least || left_room >= least) {
      // Right is taken when it has the least width and either fits the whole window or is at least
      // as wide as the left. E.g. least 380, width 640, right_room 500, left_room 900: right fits
      // 380 but is below both 640 and 900, so the window goes left at its full 640.
      const bool right = right_room >= least && (right_room >= width() || right_room >= left_room);
      const int width = std::min(this->width(), right ? right_room : left_room);
      const int height = std::min(this->height(), area.height() - extra.height());
      resize(width, height);
      // The top follows the owner's, clamped so that the frame's bottom stays inside the area.
      const int top = std::clamp(owner_frame.top(), area.top(), area.bottom() - height - extra.height() + 1);
      // On the left, x is chosen so that this window's frame ends one pixel before the owner's
      // frame starts.
      move(right ? owner_frame.right() + 1 : owner_frame.left() - width - extra.width(), top);
      placed = true;
    }
  }
  // A remembered place is used only while it lies inside this screen's available area.
  if (!placed && !UserPlace().isNull() && area.contains(UserPlace())) {
    move(UserPlace());
    placed = true;
  }
  if (!placed && beside) {
    // On a small screen the editor fills it: stand above its 确定/取消 row,
    // where the user's clicks land, rather than on it.
    int floor = area.bottom();
    // floor ends 8 pixels above the highest visible ok or cancel button of the owner, or stays at
    // the area bottom when there is none.
    for (const QPushButton* b : window->findChildren<QPushButton*>())
      if (b->isVisible() && (b->objectName() == QLatin1String("ok") || b->objectName() == QLatin1String("cancel")))
        floor = std::min(floor, b->mapToGlobal(QPoint(0, 0)).y() - 8);
    const QSize extra = window->frameGeometry().size() - window->size();
    const int room = floor - area.top() + 1 - extra.height();
    // Used only when such a button raised the floor and the room above it still fits the minimum
    // height; the window is shortened to that room and put at the left edge.
    if (floor < area.bottom() && room >= minimumSizeHint().height()) {
      resize(width(), std::min(height(), room));
      move(area.left(), std::max(area.top(), floor - height() - extra.height() + 1));
      placed = true;
    }
  }
  // Last resort: bottom left, 40 pixels above the area bottom, but never above its top.
  if (!placed) move(area.left(), std::max(area.top(), area.bottom() - height() - 40));
  placing_ = false;
}

void StepInfoWindow::closeEvent(QCloseEvent* event) {
  // Only a shown window's place is remembered; closing also emits closing, which the runner takes
  // as the order to stop.
  if (isVisible()) UserPlace() = frameGeometry().topLeft();
  emit closing();
  QWidget::closeEvent(event);
}

void StepInfoWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  // snapping_ stops the move below from snapping again through its own moveEvent.
  if (snapping_ || !isVisible() || !screen()) return;
  const QRect area = screen()->availableGeometry();
  const QRect frame = frameGeometry();
  QPoint to = frame.topLeft();
  // Each edge is checked on its own, so a corner snaps both ways; a frame whose left is 30 pixels
  // right of the area's left is moved onto it.
  if (std::abs(frame.left() - area.left()) < kSnap) to.setX(area.left());
  if (std::abs(frame.top() - area.top()) < kSnap) to.setY(area.top());
  if (std::abs(frame.right() - area.right()) < kSnap) to.setX(area.right() - frame.width() + 1);
  if (std::abs(frame.bottom() - area.bottom()) < kSnap) to.setY(area.bottom() - frame.height() + 1);
  if (to != frame.topLeft()) {
    snapping_ = true;
    move(to);
    snapping_ = false;
  }
  // Where the user (or the window manager at the user's request) put it.
  if (!placing_) UserPlace() = frameGeometry().topLeft();
}

// ------------------------------------------------------------ the runner

collect::StepTestInput ToStepTestInput(const StepTestRequest& r) {
  // Field-by-field copy that converts each QString to UTF-8. rule_id is narrowed to int. The
  // request's render wish is not part of the input; Run keeps it in render_.
  collect::StepTestInput in;
  // Relies on StepTest and collect::StepStage listing the same tests in the same order, which the
  // asserts below check at three points.
  in.stage = static_cast<collect::StepStage>(static_cast<int>(r.test));
  in.rule_id = static_cast<int>(r.rule_id);
  in.item_name = S(r.item_name);
  in.item_pattern = S(r.item_pattern);
  in.item_multiple = r.item_multiple;
  in.page_name = S(r.page_name);
  in.page_rule = S(r.page_rule);
  in.page_compose = S(r.page_compose);
  in.RLpage = S(r.RLpage);
  in.RLpageurl = S(r.RLpageurl);
  in.URLpage = S(r.URLpage);
  in.subpageRL2 = S(r.subpageRL2);
  in.subpageurl2 = S(r.subpageurl2);
  in.subpagestart = S(r.subpagestart);
  in.subpageend = S(r.subpageend);
  in.subpagestep = S(r.subpagestep);
  in.content_keeps_first = r.content_keeps_first;
  in.group_name = S(r.group_name);
  for (const auto& [old_text, new_text] : r.group_rows) in.group_rows.emplace_back(S(old_text), S(new_text));
  return in;
}

// The two enumerations name the same tests in the same order.
static_assert(static_cast<int>(StepTest::kTidyGroup) == static_cast<int>(collect::StepStage::kTidyGroup));
static_assert(static_cast<int>(StepTest::kListCompose) == static_cast<int>(collect::StepStage::kListCompose));
static_assert(static_cast<int>(StepTest::kUrlDecompose) == static_cast<int>(collect::StepStage::kUrlDecompose));

// settings_ refers to the caller's settings; an online test copies them when its thread starts.
StepTestRunner::StepTestRunner(std::string database_path, const storage::TRDATABASE& settings,
                               std::string cookie_jar_path, std::function<void(const QString&)> info_log,
                               QObject* parent)
    : QObject(parent),
      database_path_(std::move(database_path)),
      settings_(settings),
      cookie_jar_path_(std::move(cookie_jar_path)),
      info_log_(std::move(info_log)) {}

StepTestRunner::~StepTestRunner() {
  state_.EndWork();  // a running online test stops at its next check
  // Joining keeps the worker's captured this valid until the thread has left. The window is a
  // child of owner_ or of nothing, never of the runner, so it is deleted here.
  if (worker_.joinable()) worker_.join();
  if (window_) delete window_.data();
}

StepTestHook StepTestRunner::Hook() {
  // The hook holds a QPointer, so a hook that outlives the runner does nothing.
  QPointer<StepTestRunner> self(this);
  return [self](const StepTestRequest& request) {
    if (self) self->Run(request);
  };
}

void StepTestRunner::Run(const StepTestRequest& request) {
  // running_ covers both offline and online tests; a second request during either gets
  // kBusyMessage.
  if (running_) {
    widgets::Inform(DialogParent(), QString::fromUtf8(kBusyMessage));
    return;
  }
  const collect::StepTestInput input = ToStepTestInput(request);
  // Kept for the ask callback of an offline test, which builds the rendered source fetch from it.
  render_ = request.render;
  if (collect::IsOnlineStage(input.stage))
    StartOnline(input);
  else
    RunOffline(input);
}

// The window is created only when a line arrives and is placed once, on creation; later calls just
// show and raise it.
StepInfoWindow* StepTestRunner::EnsureWindow() {
  if (!window_) {
    window_ = new StepInfoWindow(owner_);
    connect(window_, &StepInfoWindow::closing, this, &StepTestRunner::WindowClosing);
    window_->PlaceBeside(owner_);
  }
  if (!window_->isVisible()) window_->show();
  window_->raise();
  return window_;
}

void StepTestRunner::WindowClosing() {
  // Busy cleared and stop set: a running test writes nothing more and an
  // online one ends at its next check.
  state_.EndWork();
  // Only a running test's serial is recorded; a later test gets a higher serial and so reaches a
  // new window.
  if (running_) closed_serial_ = serial_;
}

void StepTestRunner::Deliver(int serial, const collect::StepLine& line) {
  // E.g. test 3 runs, the window closes and closed_serial_ becomes 3: test 3's late lines are
  // dropped, and the first line of test 4 opens a fresh window.
  if (serial <= closed_serial_) return;
  EnsureWindow()->Append(line);
}

void StepTestRunner::RunOffline(const collect::StepTestInput& input) {
  // Set before the test starts, so any Run call reached before RunStepTest returns is refused.
  running_ = true;
  const int serial = ++serial_;
  collect::StepTestIo io;
  io.state = &state_;
  // Lines carry this test's serial, so closing the window keeps this test's later lines out.
  io.line = [this, serial](const collect::StepLine& line) { Deliver(serial, line); };
  io.message = [](const std::string& text) { widgets::Inform(DialogParent(), Q(text)); };
  io.ask = [this](const std::string& caption) -> std::optional<std::string> {
    // A rule that renders its pages: the dialog offers the page as a run
    // reads it, after its scripts ran.
    TestSourceFetch rendered;
    // A rendered fetch is offered only when the rule renders and a plain source fetch is set.
    if (render_.on && source_fetch_) rendered = RenderedTestSourceFetch(settings_, cookie_jar_path_, render_);
    // Any dialog result other than 1 gives the test no input; on 1 the tester's input text is
    // returned.
    if (AskTestSource(DialogParent(), Q(caption), source_fetch_, std::move(rendered)) != 1) return std::nullopt;
    return S(TestInputText());
  };
  io.info_log = [this](const std::string& text) {
    if (info_log_) info_log_(Q(text));
  };
  const collect::StepOutcome outcome = collect::RunStepTest(input, io);
  running_ = false;
  // bad_row counts from 1; only a positive value is reported.
  if (outcome.bad_row > 0) emit tidyRowRejected(outcome.bad_row);
  emit finished(static_cast<int>(outcome.end));
}

void StepTestRunner::StartOnline(const collect::StepTestInput& input) {
  // A finished thread stays joinable until joined, and assigning to a joinable std::thread
  // terminates the program, so an earlier worker is joined first.
  if (worker_.joinable()) worker_.join();
  running_ = true;
  const int serial = ++serial_;
  // The flags are set here, before the thread starts: a window closed from
  // now on stops the test.
  state_.BeginWork();
  QPointer<StepTestRunner> self(this);
  // settings is captured by value, which is the copy the header describes; changes to the caller's
  // settings do not reach a running test.
  worker_ = std::thread([this, self, input, serial, settings = settings_] {
    auto post = [self](std::function<void()> job) {
      // Each job runs later on the runner's thread; the io lambdas copy their arguments into it
      // because the worker's values end when the call returns.
      QMetaObject::invokeMethod(self.data(), std::move(job), Qt::QueuedConnection);
    };
    collect::StepTestIo io;
    io.state = &state_;
    io.begun = true;
    io.line = [post, this, serial](const collect::StepLine& line) {
      post([this, serial, line] { Deliver(serial, line); });
    };
    io.message = [post](const std::string& text) {
      post([text] { widgets::Inform(DialogParent(), Q(text)); });
    };
    io.info_log = [post, this](const std::string& text) {
      post([this, text] {
        if (info_log_) info_log_(Q(text));
      });
    };
    io.fetching = [post, this, serial](bool on) {
      post([this, serial, on] {
        // The busy cursor is changed only on a window still showing this test.
        if (window_ && serial > closed_serial_) window_->SetFetching(on);
      });
    };
    // The database connection and the log live on the worker's stack and end with the thread.
    storage::Database db;
    run::LogSink http_log;
    collect::StepOutcome outcome;
    // A connection of the test's own thread, never creating the file: the
    // window holds the database open, and a create would open and close a
    // descriptor of it, dropping the window's locks.
    if (!db.Open(database_path_, storage::Database::Mode::kReadWrite)) {
      // Once the window has closed, Busy is false and the error line is not shown; the test still
      // ends as kError and clears the flags.
      if (state_.Busy())
        io.line(collect::StepLine{">>错误：无法打开数据库：" + db.error(), collect::StepColour::kRed});
      outcome.end = collect::StepEnd::kError;
      state_.EndWork();
    } else {
      // The client is built on the thread's copy of settings and on state_, the same flags the
      // test itself reads.
      net::HttpClient client(settings, state_, http_log, cookie_jar_path_);
      outcome = collect::RunStepTest(input, io, collect::StepOnline{&db, &client});
    }
    const int end = static_cast<int>(outcome.end);
    // Posted last: queued calls to one object arrive in order, so OnlineDone runs after every line
    // the worker posted.
    post([this, end] { OnlineDone(end); });
  });
}

void StepTestRunner::OnlineDone(int end) {
  // The worker has posted its last job and is leaving, so this join is short; it frees worker_ for
  // the next test.
  if (worker_.joinable()) worker_.join();
  running_ = false;
  if (window_) window_->SetFetching(false);
  emit finished(end);
}

}  // namespace kestrin::editors
