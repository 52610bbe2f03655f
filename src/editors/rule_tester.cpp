/*
 * Implements two windows that test rules against page source. RuleTester is a single free-standing
 * window, reached through a function-static QPointer: RunTest passes the rule box and source box
 * to pattern::RunTester and writes numbered blocks for each match and each captured group.
 * "载入源码..." opens TestSourceDialog through AskTestSource, which runs it modally and passes the
 * text back through the shared TestInputText string. The dialog can read a file or fetch a URL on
 * a QThread with a TestSourceFetch; the HTTP and rendered fetch makers build a fresh client for
 * each call. The last fetched address is kept in a static so it survives the dialog, which is
 * deleted each time it closes.
 */
#include "editors/rule_tester.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "widgets/dialogs.h"
#include "widgets/screen_fit.h"
#include "net/curl_causes.h"
#include "net/fetch.h"
#include "net/http_client.h"
#include "pattern/html_text.h"
#include "pattern/tester_run.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "storage/settings.h"

namespace kestrin::editors {
namespace {

// 64 << 20 is 67,108,864 bytes; LoadFile refuses larger files.
constexpr qint64 kMaxSourceBytes = 64 << 20;
// Snap distance in pixels used by moveEvent.
constexpr int kSnap = 50;

QPointer<RuleTester>& TesterRef() {
  // A QPointer resets to null when the tester deletes itself on close, so OpenRuleTester then
  // builds a new one.
  static QPointer<RuleTester> tester;
  return tester;
}

QPointer<TestSourceDialog>& SourceRef() {
  static QPointer<TestSourceDialog> dialog;
  return dialog;
}

QPlainTextEdit* Box(QWidget* parent, const char* name) {
  auto* box = new QPlainTextEdit(parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setLineWrapMode(QPlainTextEdit::NoWrap);
  return box;
}

void Append(QPlainTextEdit* box, const std::string& block) {
  box->appendPlainText(QString::fromStdString(block));
}

}  // namespace

TestSourceFetch HttpTestSourceFetch(const storage::TRDATABASE& settings, std::string cookie_jar_path) {
  // Settings and path are captured by value because the closure runs later on a worker thread;
  // each call builds its own state, log sink and client, so calls share only the cookie jar file.
  return [settings, cookie_jar_path](const std::string& url, std::string* page, std::string* message) {
    run::RunState state;
    run::LogSink sink;
    net::HttpClient http(settings, state, sink, cookie_jar_path);
    std::string body;
    if (!http.HttpGet(url, url, "", false, true, body)) {
      *message = "访问网页失败";
      if (!http.LastCause().empty()) *message += "（" + net::CauseInChinese(http.LastCause()) + "）";
      *message += "：" + url;
      return false;
    }
    *page = pattern::DecodePage(body, 0);
    return true;
  };
}

TestSourceFetch RenderedTestSourceFetch(const storage::TRDATABASE& settings, std::string cookie_jar_path,
                                        const net::RenderWish& wish) {
  return [settings, cookie_jar_path, wish](const std::string& url, std::string* page, std::string* message) {
    run::RunState state;
    run::LogSink sink;
    net::HttpClient http(settings, state, sink, cookie_jar_path);
    net::PageRequest request;
    request.url = url;
    request.referer = url;
    request.render = wish;
    // Rendering is forced on whatever the wish held, since this fetch exists to return the
    // rendered page.
    request.render.on = true;
    if (!net::RenderPage(http, request, *page)) {
      *message = "渲染网页失败";
      if (!http.LastCause().empty()) *message += "（" + net::CauseInChinese(http.LastCause()) + "）";
      *message += "：" + url;
      return false;
    }
    return true;
  };
}

// ------------------------------------------------------------------ tester

RuleTester::RuleTester(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("TFrm_test"));
  setWindowTitle(QStringLiteral("规则测试"));
  setAttribute(Qt::WA_DeleteOnClose);
  resize(900, 620);

  input_ = new QWidget(this);
  auto* in = new QVBoxLayout(input_);
  in->setContentsMargins(0, 0, 0, 0);
  memo2_ = Box(input_, "memo2");
  memo3_ = Box(input_, "memo3");
  chki_ = new QCheckBox(QStringLiteral("忽略大小写"), input_);
  chki_->setObjectName(QStringLiteral("chki"));
  chki_->setChecked(true);
  chkg_ = new QCheckBox(QStringLiteral("全局"), input_);
  chkg_->setObjectName(QStringLiteral("chkg"));
  chkg_->setChecked(true);
  test_ = new QPushButton(QStringLiteral("测试"), input_);
  test_->setObjectName(QStringLiteral("test"));
  auto* load = new QPushButton(QStringLiteral("载入源码..."), input_);
  load->setObjectName(QStringLiteral("loadSource"));
  load->setToolTip(QStringLiteral("从文件或网址取得网页源码"));
  auto* controls = new QHBoxLayout;
  controls->addWidget(chki_);
  controls->addWidget(chkg_);
  controls->addStretch(1);
  controls->addWidget(load);
  controls->addWidget(test_);
  in->addWidget(new QLabel(QStringLiteral("规则"), input_));
  in->addWidget(memo2_, 1);
  in->addLayout(controls);
  in->addWidget(new QLabel(QStringLiteral("网页源码"), input_));
  in->addWidget(memo3_);

  output_ = new QWidget(this);
  output_->setObjectName(QStringLiteral("output"));
  auto* out = new QVBoxLayout(output_);
  out->setContentsMargins(0, 0, 0, 0);
  memo1_ = Box(output_, "memo1");
  memo1_->setReadOnly(true);
  memo4_ = Box(output_, "memo4");
  memo4_->setReadOnly(true);
  out->addWidget(new QLabel(QStringLiteral("匹配结果项"), output_));
  out->addWidget(memo1_, 1);
  out->addWidget(new QLabel(QStringLiteral("匹配结果子项(文章编号、标题、内容、区域等)"), output_));
  out->addWidget(memo4_);
  // The output panel stays hidden until the first test that passes the empty-input check.
  output_->hide();

  auto* layout = new QHBoxLayout(this);
  layout->addWidget(input_, 1);
  layout->addWidget(output_);

  connect(test_, &QPushButton::clicked, this, &RuleTester::RunTest);
  connect(load, &QPushButton::clicked, this, &RuleTester::LoadSource);
  // Sizes the boxes once now; resizeEvent repeats this on every resize.
  Relayout();
}

RuleTester::~RuleTester() = default;

void RuleTester::RunTest() {
  // Output is cleared first, so a test that stops on empty input leaves both result boxes empty.
  memo1_->clear();
  memo4_->clear();
  const QByteArray rule = memo2_->toPlainText().toUtf8();
  const QByteArray source = memo3_->toPlainText().toUtf8();
  const pattern::TesterRun run =
      pattern::RunTester(std::string_view(rule.constData(), rule.size()),
                         std::string_view(source.constData(), source.size()), chki_->isChecked(),
                         chkg_->isChecked());
  if (run.empty_input) {
    // On empty input the output panel is left as it was.
    widgets::Inform(this, QString::fromUtf8(pattern::kTesterEmptyInput.data(),
                                        static_cast<int>(pattern::kTesterEmptyInput.size())));
    return;
  }
  QPointer<RuleTester> self(this);
  for (std::size_t i = 0; i < run.matches.size(); ++i) {
    // Events are processed between blocks to keep the window responsive, and the user may close it
    // meanwhile; because of WA_DeleteOnClose that deletes this, so self is checked after every
    // call.
    QCoreApplication::processEvents();
    if (!self) return;  // closed meanwhile
    const pattern::TesterMatch& match = run.matches[i];
    // Numbering is 1-based: the third match is 3, and its second group (j = 1) is written as group
    // 2 of match 3.
    const int number = static_cast<int>(i) + 1;
    Append(memo1_, pattern::TesterMatchBlock(number, match.whole));
    for (std::size_t j = 0; j < match.groups.size(); ++j) {
      // The group keeps its index even when it is skipped, so group numbers still match their
      // position in the rule.
      if (match.groups[j])  // a group that took no part is skipped
        Append(memo4_, pattern::TesterGroupBlock(number, static_cast<int>(j) + 1, *match.groups[j]));
      QCoreApplication::processEvents();
      if (!self) return;
    }
  }
  // Shown after the loop even when there were no matches.
  output_->show();
  Relayout();
}

void RuleTester::LoadSource() {
  // No render fetch is passed, so the dialog hides its rendered-source button; the source box
  // changes only on "确定" (1), not on 2 or on 0 when a dialog is already showing.
  if (AskTestSource(this, QStringLiteral("请在下栏粘贴网页的源文件，或打开文件、输入网址获取"), fetch) == 1)
    memo3_->setPlainText(TestInputText());
}

void RuleTester::Relayout() {
  const int width = contentsRect().width();
  // The output panel takes half the width plus 3; for a content width of 900 that is 453.
  output_->setFixedWidth(width / 2 + 3);
  const int out_height = output_->height();
  // Skipped while the output panel has no height yet; otherwise half its height plus 10, at least
  // 60.
  if (out_height > 0) memo4_->setFixedHeight(std::max(60, out_height / 2 + 10));
  // Before the first layout the input panel's height is 0, so the window height is used; for 620
  // that gives memo3 a height of 320.
  const int in_height = input_->height() > 0 ? input_->height() : height();
  memo3_->setFixedHeight(std::max(60, in_height / 2 + 10));
}

void RuleTester::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Relayout();
}

// Keeps to the screen's edges: a window within 50 pixels of one moves onto it.
void RuleTester::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  // snapping_ blocks the recursion caused by the move() below, which raises another moveEvent.
  if (snapping_ || !isVisible() || !screen()) return;
  const QRect area = screen()->availableGeometry();
  QRect frame = frameGeometry();
  QPoint to = frame.topLeft();
  if (std::abs(frame.left() - area.left()) < kSnap) to.setX(area.left());
  if (std::abs(frame.top() - area.top()) < kSnap) to.setY(area.top());
  // QRect::right() is left + width - 1, hence the +1; with an area right edge of 1919, a width of
  // 900 and a right edge of 1890 (29 away), x becomes 1020.
  if (std::abs(frame.right() - area.right()) < kSnap) to.setX(area.right() - frame.width() + 1);
  if (std::abs(frame.bottom() - area.bottom()) < kSnap) to.setY(area.bottom() - frame.height() + 1);
  // The right and bottom checks run after the left and top ones, so a frame within reach of both
  // edges snaps to the right or bottom.
  if (to != frame.topLeft()) {
    snapping_ = true;
    move(to);
    snapping_ = false;
  }
}

RuleTester* OpenRuleTester(QWidget* parent, TestSourceFetch fetch) {
  QPointer<RuleTester>& tester = TesterRef();
  // parent is used only when a tester is created; later calls keep the existing one.
  if (!tester) tester = new RuleTester(parent);
  // An empty fetch leaves the tester's current fetch in place.
  if (fetch) tester->fetch = std::move(fetch);
  tester->show();
  tester->raise();
  tester->activateWindow();
  return tester;
}

RuleTester* CurrentRuleTester() { return TesterRef(); }

// ------------------------------------------------------------ source dialog

TestSourceDialog::TestSourceDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("Tfrm_TestIn"));
  setWindowTitle(QStringLiteral("规则测试"));
  resize(700, 500);

  header_ = new QLabel(this);
  header_->setObjectName(QStringLiteral("header"));
  header_->setWordWrap(true);
  header_->setFrameShape(QFrame::StyledPanel);
  header_->setMargin(6);

  address_ = new QLineEdit(this);
  address_->setObjectName(QStringLiteral("address"));
  address_->setPlaceholderText(QStringLiteral("网址，例如 http://www.example.com/list.html"));
  get_ = new QPushButton(QStringLiteral("获取"), this);
  get_->setObjectName(QStringLiteral("fetch"));
  render_ = new QPushButton(QStringLiteral("查看渲染后源码"), this);
  render_->setObjectName(QStringLiteral("fetchRendered"));
  render_->setToolTip(QStringLiteral("用渲染程序载入网页、执行脚本后取得源码，与运行时分析的网页相同"));
  // Hidden until SetRenderFetch gives it a non-empty fetch.
  render_->hide();
  auto* open = new QPushButton(QStringLiteral("打开文件..."), this);
  open->setObjectName(QStringLiteral("openFile"));
  auto* source_row = new QHBoxLayout;
  source_row->addWidget(new QLabel(QStringLiteral("网址："), this));
  source_row->addWidget(address_, 1);
  source_row->addWidget(get_);
  source_row->addWidget(render_);
  source_row->addWidget(open);
  // Pre-filled with the address last fetched, which survives the dialog's deletion.
  address_->setText(LastAddress());

  content_ = Box(this, "Mcontent");
  content_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  content_->setPlaceholderText(QStringLiteral("请在本编辑栏复制/粘贴或使用菜单打开/保存"));

  auto* ok = new QPushButton(QStringLiteral("确定"), this);
  ok->setObjectName(QStringLiteral("ok"));
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("取消"), this);
  cancel->setObjectName(QStringLiteral("cancel"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(header_);
  layout->addLayout(source_row);
  layout->addWidget(content_, 1);
  layout->addLayout(buttons);

  connect(ok, &QPushButton::clicked, this, [this] {
    // The text goes into the shared string before done(1), so AskTestSource's caller can read it
    // after exec returns.
    TestInputText() = content_->toPlainText();
    done(1);
  });
  connect(cancel, &QPushButton::clicked, this, [this] { done(2); });
  connect(get_, &QPushButton::clicked, this, [this] { StartFetch(); });
  connect(render_, &QPushButton::clicked, this, [this] { StartFetch(true); });
  // Enter in the address box starts a plain fetch.
  connect(address_, &QLineEdit::returnPressed, this, [this] { StartFetch(); });
  connect(open, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("打开"));
    if (!path.isEmpty()) LoadFile(path);
  });
  widgets::FitToScreen(this, parent ? parent->screen() : nullptr);
}

TestSourceDialog::~TestSourceDialog() = default;

void TestSourceDialog::SetCaption(const QString& caption) { header_->setText(caption); }

bool TestSourceDialog::LoadFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    widgets::Inform(this, QStringLiteral("无法打开文件：") + path);
    return false;
  }
  // The size check comes before readAll, so an oversized file is never loaded into memory.
  if (file.size() > kMaxSourceBytes) {
    widgets::Inform(this, QStringLiteral("文件太大：") + path);
    return false;
  }
  const QByteArray bytes = file.readAll();
  content_->setPlainText(
      QString::fromStdString(pattern::DecodePage(std::string_view(bytes.constData(), bytes.size()), 0)));
  return true;
}

void TestSourceDialog::SetRenderFetch(TestSourceFetch fetch) {
  render_fetch_ = std::move(fetch);
  render_->setVisible(static_cast<bool>(render_fetch_));
}

QString& TestSourceDialog::LastAddress() {
  static QString address;
  return address;
}

void TestSourceDialog::StartFetch(bool rendered) {
  const std::string url = address_->text().trimmed().toStdString();
  // An empty address or a second request while one is running is ignored without a message.
  if (url.empty() || fetching_) return;
  const TestSourceFetch& chosen = rendered ? render_fetch_ : fetch_;
  if (!chosen) {
    widgets::Inform(this, QStringLiteral("这里不能访问网址，请粘贴源码或打开文件"));
    return;
  }
  // The address is remembered only once a fetch really starts.
  LastAddress() = address_->text().trimmed();
  fetching_ = true;
  get_->setEnabled(false);
  render_->setEnabled(false);
  (rendered ? render_ : get_)->setText(QStringLiteral("获取中..."));
  struct Result {
    bool ok = false;
    std::string page, message;
  };
  // The result is held by shared_ptr so the worker and the finished handler share it, and it
  // survives after the dialog is gone.
  auto result = std::make_shared<Result>();
  // The function is copied so the worker does not read fetch_ or render_fetch_, which a later
  // SetFetch or the dialog's deletion could replace.
  TestSourceFetch fetch = chosen;
  QThread* worker = QThread::create([fetch, url, result] {
    result->ok = fetch(url, &result->page, &result->message);
  });
  // The worker outlives a dialog closed meanwhile; the connection to the
  // dialog goes with it.
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  // The connection has the dialog as context, so the handler runs on the dialog's thread and is
  // dropped if the dialog is destroyed first.
  connect(worker, &QThread::finished, this, [this, result] {
    FinishFetch(result->ok, QString::fromStdString(result->page), QString::fromStdString(result->message));
  });
  worker->start();
}

void TestSourceDialog::FinishFetch(bool ok, const QString& page, const QString& message) {
  // Both buttons are restored whichever one started the fetch.
  fetching_ = false;
  get_->setEnabled(true);
  get_->setText(QStringLiteral("获取"));
  render_->setEnabled(true);
  render_->setText(QStringLiteral("查看渲染后源码"));
  // On failure the box keeps its text and only the message is shown.
  if (ok)
    content_->setPlainText(page);
  else
    widgets::Inform(this, message);
  emit fetched(ok);
}

QString& TestInputText() {
  static QString text;
  return text;
}

int AskTestSource(QWidget* parent, const QString& caption, TestSourceFetch fetch, TestSourceFetch render_fetch) {
  QPointer<TestSourceDialog>& dialog = SourceRef();
  // The dialog is deleted when it closes, so a new one is usually built here.
  if (!dialog) {
    dialog = new TestSourceDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
  }
  dialog->SetCaption(caption);
  // The caption is updated even for a dialog that is already showing, but its fetch functions are
  // left unchanged and 0 is returned.
  if (dialog->isVisible()) return 0;
  if (fetch) dialog->SetFetch(std::move(fetch));
  // Always set, so an empty render_fetch hides the rendered button for this call.
  dialog->SetRenderFetch(std::move(render_fetch));
  const int result = dialog->exec();
  // Any result other than "确定", including closing the window (0), is reported as 2.
  return result == 1 ? 1 : 2;
}

// Non-null only while a dialog is showing, such as during exec or after an early return of 0.
TestSourceDialog* CurrentTestSourceDialog() { return SourceRef(); }

}  // namespace kestrin::editors
