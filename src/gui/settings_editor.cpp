/*
 * A settings dialog that edits the stored base row, the database this machine uses from the next
 * start, the proxy, the user agent and the self-hosted translation service. The constructor builds
 * the groups inside a scroll area and ends by calling Load, which fills the controls from the row
 * read into row_ and from the database-choice file. Save checks the database choice first, then
 * WriteRow turns the controls back into a row through FromControls, checks two addresses and
 * writes it. It then reloads the shared settings record, applies autostart and writes the database
 * choice. row_ is the baseline that keeps the values no control shows, and done reloads the
 * settings record however the dialog closes.
 */
#include "gui/settings_editor.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "gui/app_info.h"
#include "gui/autostart.h"
#include "run/database_choice.h"
#include "widgets/dialogs.h"
#include "storage/settings.h"
#include "storage/database.h"

namespace kestrin::gui {
namespace {

// The validator only limits typing to the range; an empty or partial number can still remain when
// Save runs, so every field is read again through NumberOf with the same bounds.
QLineEdit* NumberField(QWidget* parent, const char* name, int low, int high) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setValidator(new QIntValidator(low, high, e));
  e->setMaximumWidth(90);
  return e;
}

// An emptied number field stores `if_empty`; out-of-range text is clamped.
int NumberOf(const QLineEdit* e, int low, int high, int if_empty) {
  bool ok = false;
  // Worked example for trymax (1..99, empty 1): " 42 " gives 42, "150" is clamped to 99, and "" or
  // "abc" fail toInt and give 1.
  int v = e->text().trimmed().toInt(&ok);
  if (!ok) return if_empty;
  return std::clamp(v, low, high);
}

// Builds a margin-free row of field, unit label and trailing stretch, so the 90-pixel field keeps
// its width and its unit sits right beside it.
QWidget* WithUnit(QWidget* parent, QLineEdit* field, const char* unit) {
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(field);
  row->addWidget(new QLabel(QString::fromUtf8(unit), w));
  row->addStretch();
  return w;
}

// Multi-line text capped at 70 pixels high; taller text scrolls inside the field.
QPlainTextEdit* TextField(QWidget* parent, const char* name) {
  auto* e = new QPlainTextEdit(parent);
  e->setObjectName(name);
  e->setMaximumHeight(70);
  return e;
}

// The drop-down lists the modes in this order; each entry stores its mode.
constexpr int kProxyModes[] = {0, 2, 1};

}  // namespace

// Each control is given a parent group when it is made, so Qt owns and deletes it with the dialog.
// Load runs last, after every signal is connected.
SettingsEditor::SettingsEditor(storage::Database& db, storage::TRDATABASE& settings,
                               std::string autostart_path, std::string executable,
                               std::string data_dir, QWidget* parent)
    : QDialog(parent),
      db_(db),
      settings_(settings),
      autostart_path_(std::move(autostart_path)),
      executable_(std::move(executable)),
      data_dir_(std::move(data_dir)) {
  setWindowTitle(QStringLiteral("基本设置"));

  auto* work = new QGroupBox(QStringLiteral("工作参数"), this);
  work->setCheckable(false);
  loginrun_ = new QCheckBox(QStringLiteral("开机自动运行KS"), work);
  loginrun_->setObjectName("isloginrun");
  auto_ = new QCheckBox(QStringLiteral("KS启动后自动开始工作"), work);
  auto_->setObjectName("isauto");
  mini_ = new QCheckBox(QStringLiteral("启动后最小化"), work);
  mini_->setObjectName("ismini");
  autoupdate_ = new QCheckBox(QStringLiteral("启用自动更新"), work);
  autoupdate_->setObjectName("autoupdate");
  // These bounds must match the low and high passed to NumberOf for the same field in
  // FromControls, or typed and stored values will differ.
  delaytime_ = NumberField(work, "delaytime", 0, 99999);
  readtimeout_ = NumberField(work, "readtimeout", 0, 99999);
  trymax_ = NumberField(work, "trymax", 1, 99);
  trymax_->setToolTip(
      QStringLiteral("在进行采集网页、下载文件或上传文件等网络操作时，当操作失败时的重试次数"));
  // Bounds of one transfer beside the silence timeout: a server that drips
  // its answer is given up at the total time or below the speed floor.
  transfertimeout_ = NumberField(work, "transfertimeout", 0, 99999);
  transfertimeout_->setToolTip(QStringLiteral("一次网页访问最多用时；0 为访问网络超时时间的10倍，且至少600秒"));
  downloadtimeout_ = NumberField(work, "downloadtimeout", 0, 99999);
  downloadtimeout_->setToolTip(QStringLiteral("一次文件下载最多用时；0 为访问网络超时时间的60倍，且至少3600秒"));
  minspeed_ = NumberField(work, "minspeed", 0, 99999999);
  minspeed_->setToolTip(QStringLiteral("平均传输速度低于此值时放弃；0 为每秒100字节"));
  minspeedafter_ = NumberField(work, "minspeedafter", 0, 99999);
  minspeedafter_->setToolTip(QStringLiteral("收到首字节后经过此时间才检查最低速度；0 为30秒"));
  // This bound and the ones below come from storage constants, the same ones FromControls clamps
  // to.
  downloadmax_ = NumberField(work, "downloadmax", 1, storage::kMaxDownloadMax);
  downloadmax_->setToolTip(QStringLiteral("超过此大小的文件不下载（按服务器告知的大小和实际收到的字节检查）"));
  workers_ = NumberField(work, "workers", 1, storage::kMaxWorkers);
  workers_->setToolTip(QStringLiteral("同时处理文章的线程数；同一方案同时只处理一篇文章；下次点击“开始”时生效"));
  hostlimit_ = NumberField(work, "hostlimit", 1, storage::kMaxHostLimit);
  hostlimit_->setToolTip(QStringLiteral("所有工作线程对同一网站同时进行的访问数上限"));
  renderrecycle_ = NumberField(work, "renderrecycle", 1, storage::kMaxRenderRecycle);
  renderrecycle_->setToolTip(QStringLiteral("渲染程序（kestrin-render）每渲染此页数后重新启动，释放浏览器引擎积累的内存"));
  renderpool_ = NumberField(work, "renderpool", 1, storage::kMaxRenderPool);
  renderpool_->setToolTip(QStringLiteral("同时渲染网页的渲染程序数，每个一次渲染一页；多于渲染的工作线程时不会全部启动"));
  // Two fields share one form row: the page total and the download total, each with its own unit
  // label.
  auto* totals = new QWidget(work);
  auto* totals_row = new QHBoxLayout(totals);
  totals_row->setContentsMargins(0, 0, 0, 0);
  totals_row->addWidget(new QLabel(QStringLiteral("网页"), totals));
  totals_row->addWidget(WithUnit(totals, transfertimeout_, "秒"));
  totals_row->addWidget(new QLabel(QStringLiteral("下载"), totals));
  totals_row->addWidget(WithUnit(totals, downloadtimeout_, "秒（0 为默认）"));
  auto* speed = new QWidget(work);
  auto* speed_row = new QHBoxLayout(speed);
  speed_row->setContentsMargins(0, 0, 0, 0);
  speed_row->addWidget(WithUnit(speed, minspeed_, "字节/秒，首字节"));
  speed_row->addWidget(WithUnit(speed, minspeedafter_, "秒后检查（0 为默认）"));
  auto* work_form = new QFormLayout(work);
  work_form->addRow(loginrun_);
  work_form->addRow(auto_);
  work_form->addRow(mini_);
  work_form->addRow(autoupdate_);
  work_form->addRow(QStringLiteral("方案执行间隔时间:"), WithUnit(work, delaytime_, "秒"));
  work_form->addRow(QStringLiteral("访问网络超时时间:"), WithUnit(work, readtimeout_, "秒"));
  work_form->addRow(QStringLiteral("访问网络重试次数"), WithUnit(work, trymax_, "次"));
  work_form->addRow(QStringLiteral("传输总时限:"), totals);
  work_form->addRow(QStringLiteral("最低传输速度:"), speed);
  work_form->addRow(QStringLiteral("下载文件大小上限:"), WithUnit(work, downloadmax_, "MB"));
  work_form->addRow(QStringLiteral("工作线程数:"), WithUnit(work, workers_, "个（下次点击“开始”时生效）"));
  work_form->addRow(QStringLiteral("同一网站同时访问:"), WithUnit(work, hostlimit_, "个"));
  work_form->addRow(QStringLiteral("渲染程序重启间隔:"), WithUnit(work, renderrecycle_, "页"));
  work_form->addRow(QStringLiteral("同时渲染网页:"), WithUnit(work, renderpool_, "个"));

  // Which database this machine uses from the next start on.
  auto* database = new QGroupBox(QStringLiteral("数据库"), this);
  // Both radio buttons have the same parent group, so Qt keeps them mutually exclusive.
  db_local_ = new QRadioButton(QStringLiteral("本机数据文件夹中的 KS.db（默认）"), database);
  db_local_->setObjectName("dbLocal");
  db_server_ = new QRadioButton(QStringLiteral("PostgreSQL 数据库服务器（多台机器共用规则、方案和文章队列）"), database);
  db_server_->setObjectName("dbServer");
  db_name_ = new QLineEdit(database);
  db_name_->setObjectName("dbServerName");
  db_name_->setMaxLength(500);
  db_name_->setPlaceholderText(QStringLiteral("postgresql://用户@主机:5432/库名"));
  db_name_->setToolTip(QStringLiteral("连接串中不写密码"));
  auto* db_note = new QLabel(
      QStringLiteral("重新启动 KS 后生效。密码不保存，从 PGPASSFILE 或 ~/.pgpass 读取，或在启动时输入。\n"
                     "启动参数 --db 或环境变量 KESTRIN_DB 优先于这里的选择。"),
      database);
  db_note->setObjectName("dbNote");
  db_note->setWordWrap(true);
  // Hidden until ShowDatabaseInUse gives it text.
  db_in_use_ = new QLabel(database);
  db_in_use_->setObjectName("dbInUse");
  db_in_use_->setWordWrap(true);
  db_in_use_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  db_in_use_->hide();
  auto* db_form = new QFormLayout(database);
  db_form->addRow(db_local_);
  db_form->addRow(db_server_);
  db_form->addRow(QStringLiteral("连接串:"), db_name_);
  db_form->addRow(db_note);
  db_form->addRow(db_in_use_);

  auto* proxy = new QGroupBox(QStringLiteral("代理设置"), this);
  proxy_ = new QComboBox(proxy);
  proxy_->setObjectName("isproxy");
  // The order of these items must stay in step with kProxyModes: index 1 stores mode 2, and index
  // 2 stores mode 1.
  proxy_->addItems({QStringLiteral("不使用代理服务器"), QStringLiteral("启用IE代理设置"),
                    QStringLiteral("启用代理服务器")});
  proxyurl_ = new QLineEdit(proxy);
  proxyurl_->setObjectName("proxyurl");
  proxyurl_->setMaxLength(200);
  proxyport_ = NumberField(proxy, "proxyport", 1, 99999);
  proxyuser_ = new QLineEdit(proxy);
  proxyuser_->setObjectName("proxyuser");
  proxyuser_->setMaxLength(100);
  proxypwd_ = new QLineEdit(proxy);
  proxypwd_->setObjectName("proxypwd");
  proxypwd_->setMaxLength(100);
  proxypwd_->setEchoMode(QLineEdit::Password);
  auto* proxy_form = new QFormLayout(proxy);
  proxy_form->addRow(proxy_);
  proxy_form->addRow(QStringLiteral("代理服务器地址:"), proxyurl_);
  proxy_form->addRow(QStringLiteral("端口:"), proxyport_);
  proxy_form->addRow(QStringLiteral("代理用户:"), proxyuser_);
  proxy_form->addRow(QStringLiteral("代理密码:"), proxypwd_);

  auto* trojan = new QGroupBox(QStringLiteral("电信劫持HTTP特征码"), this);
  trojan_ = TextField(trojan, "Trojancode");
  (new QVBoxLayout(trojan))->addWidget(trojan_);

  auto* agent = new QGroupBox(QStringLiteral("UserAgent"), this);
  useragent_ = TextField(agent, "userAgent");
  auto* fetch = new QPushButton(QStringLiteral("获取本机UserAgent"), agent);
  fetch->setObjectName("fetchUserAgent");
  // Without auto-default, Enter in a text field goes to the default "确定" button, not to this one.
  fetch->setAutoDefault(false);
  auto* agent_layout = new QVBoxLayout(agent);
  agent_layout->addWidget(useragent_);
  agent_layout->addWidget(fetch, 0, Qt::AlignRight);

  // The self-hosted translation service (publish rules choose it as their
  // third translation service).
  auto* libre = new QGroupBox(QStringLiteral("自建翻译服务 (LibreTranslate 接口)"), this);
  libreurl_ = new QLineEdit(libre);
  libreurl_->setObjectName("libreurl");
  libreurl_->setMaxLength(500);
  // When the field is left empty, the placeholder shows the default service address.
  libreurl_->setPlaceholderText(QString::fromUtf8(storage::kDefaultLibreUrl));
  libreurl_->setToolTip(QStringLiteral("LibreTranslate 服务的地址，如 http://localhost:5000（自动加上 /translate）"));
  librekey_ = new QLineEdit(libre);
  librekey_->setObjectName("librekey");
  librekey_->setMaxLength(200);
  librekey_->setEchoMode(QLineEdit::Password);
  librekey_->setToolTip(QStringLiteral("服务要求 api_key 时填写，否则留空"));
  librepiece_ = NumberField(libre, "librepiece", storage::kMinLibrePiece, storage::kMaxLibrePiece);
  librepiece_->setToolTip(QStringLiteral("较长的正文按段落或标签分段提交，每段不超过此字符数"));
  auto* libre_modes = new QLabel(
      QStringLiteral("可用的翻译语言：中文到英文、英文到简体中文、英文到繁体中文、中文到日文、日文到中文、"
                     "中文到韩文、韩文到中文、中文到法文、法文到中文"),
      libre);
  libre_modes->setObjectName("libremodes");
  libre_modes->setWordWrap(true);
  auto* libre_form = new QFormLayout(libre);
  libre_form->addRow(QStringLiteral("服务地址:"), libreurl_);
  libre_form->addRow(QStringLiteral("密钥 (api_key):"), librekey_);
  libre_form->addRow(QStringLiteral("每段最多字符数:"), WithUnit(libre, librepiece_, "字"));
  libre_form->addRow(libre_modes);

  // Translation patterns: kept with the row, not shown.
  auto* trans = new QGroupBox(QStringLiteral("翻译语法"), this);
  const QString trans_hint = QStringLiteral("翻译模块语法规则，用于从翻译反馈信息中取出翻译结果");
  transrule_ = TextField(trans, "transrule");
  transrule2_ = TextField(trans, "transrule2");
  transruleyd_ = TextField(trans, "transruleyd");
  auto* trans_form = new QFormLayout(trans);
  trans_form->addRow(transrule_);
  trans_form->addRow(QStringLiteral("Google二次分析:"), transrule2_);
  trans_form->addRow(QStringLiteral("有道分析:"), transruleyd_);
  for (QPlainTextEdit* e : {transrule_, transrule2_, transruleyd_}) e->setToolTip(trans_hint);
  // The group is hidden, but its three fields are still loaded and saved, so the stored patterns
  // survive a save.
  trans->hide();

  auto* ok = new QPushButton(QStringLiteral("确定"), this);
  ok->setObjectName("ok");
  ok->setDefault(true);

  // The groups scroll; "确定" stays below them, always in view, so the editor
  // fits small screens and large scale factors.
  auto* content = new QWidget;
  auto* content_layout = new QVBoxLayout(content);
  content_layout->setContentsMargins(0, 0, 0, 0);
  content_layout->addWidget(work);
  content_layout->addWidget(database);
  content_layout->addWidget(proxy);
  content_layout->addWidget(trojan);
  content_layout->addWidget(agent);
  content_layout->addWidget(libre);
  content_layout->addWidget(trans);
  content_layout->addStretch();
  // setWidget takes ownership of the parentless content widget. Since horizontal scrolling is off,
  // content narrower than the view is stretched to its width.
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("scroll");
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidget(content);
  auto* layout = new QVBoxLayout(this);
  // Stretch factor 1 gives the scroll area all spare height, so the button row keeps its natural
  // size.
  layout->addWidget(scroll_, 1);
  layout->addWidget(ok, 0, Qt::AlignHCenter);

  // Enables or disables the four proxy fields each time the mode changes.
  connect(proxy_, &QComboBox::currentIndexChanged, this, [this] { UpdateProxyFields(); });
  // Checking the local button unchecks the server button, whose toggled(false) then disables the
  // connection string.
  connect(db_server_, &QRadioButton::toggled, db_name_, &QLineEdit::setEnabled);
  connect(fetch, &QPushButton::clicked, this, &SettingsEditor::FetchUserAgent);
  // The result of Save is not used here; on failure Save has already shown a message and left the
  // dialog open.
  connect(ok, &QPushButton::clicked, this, [this] { Save(); });

  Load();
}

void SettingsEditor::showEvent(QShowEvent* event) {
  // Sizes the dialog only on the first show, so reopening it keeps the size the user gave it.
  if (!sized_) {
    sized_ = true;
    // As large as the groups want, but never beyond the screen's free area.
    const QWidget* content = scroll_->widget();
    // Adds the vertical scroll bar's width, so the content is not clipped when the bar appears.
    QSize want = content->sizeHint() + QSize(scroll_->verticalScrollBar()->sizeHint().width(), 0);
    // The dialog's hint minus the scroll area's hint is the part outside it: layout margins and
    // the "确定" row.
    want += sizeHint() - scroll_->sizeHint();  // margins and the button row
    if (const QScreen* s = screen()) {
      const QRect free = s->availableGeometry();
      // Leave room for the window frame the window manager adds.
      want = want.boundedTo(QSize(free.width() - 16, free.height() - 48));
    }
    // Never smaller than the minimum size hint, even on a screen too small for it.
    resize(want.expandedTo(minimumSizeHint()));
  }
  QDialog::showEvent(event);
}

void SettingsEditor::Load() {
  // row_ becomes the baseline that FromControls starts from.
  storage::ReadBaseRow(db_, row_);
  loginrun_->setChecked(row_.isloginrun);
  auto_->setChecked(row_.isauto);
  mini_->setChecked(row_.ismini);
  autoupdate_->setChecked(row_.autoupdate);
  delaytime_->setText(QString::number(row_.delaytime));
  readtimeout_->setText(QString::number(row_.readtimeout));
  trymax_->setText(QString::number(row_.trymax));
  transfertimeout_->setText(QString::number(row_.transfertimeout));
  downloadtimeout_->setText(QString::number(row_.downloadtimeout));
  minspeed_->setText(QString::number(row_.minspeed));
  minspeedafter_->setText(QString::number(row_.minspeedafter));
  downloadmax_->setText(QString::number(row_.downloadmax));
  workers_->setText(QString::number(row_.workers));
  hostlimit_->setText(QString::number(row_.hostlimit));
  renderrecycle_->setText(QString::number(row_.renderrecycle));
  renderpool_->setText(QString::number(row_.renderpool));
  // Reverse lookup from stored mode to list index: mode 2 gives index 1. A mode that is not in the
  // table, such as 5, falls back to index 0.
  int proxy_index = 0;
  for (int i = 0; i < 3; ++i)
    if (kProxyModes[i] == row_.isproxy) proxy_index = i;
  proxy_->setCurrentIndex(proxy_index);
  proxyurl_->setText(QString::fromStdString(row_.proxyurl));
  proxyport_->setText(QString::number(row_.proxyport));
  proxyuser_->setText(QString::fromStdString(row_.proxyuser));
  proxypwd_->setText(QString::fromStdString(row_.proxypwd));
  trojan_->setPlainText(QString::fromStdString(row_.Trojancode));
  useragent_->setPlainText(QString::fromStdString(row_.userAgent));
  transrule_->setPlainText(QString::fromStdString(row_.transrule));
  transrule2_->setPlainText(QString::fromStdString(row_.transrule2));
  transruleyd_->setPlainText(QString::fromStdString(row_.transruleyd));
  libreurl_->setText(QString::fromStdString(row_.libreurl));
  librekey_->setText(QString::fromStdString(row_.librekey));
  librepiece_->setText(QString::number(row_.librepiece));
  // Called directly because setCurrentIndex to the current index emits no change signal.
  UpdateProxyFields();
  LoadDatabaseChoice();
}

void SettingsEditor::LoadDatabaseChoice() {
  const run::DatabaseChoice choice = run::ReadDatabaseChoice(data_dir_);
  // Kept so that SaveDatabaseChoice writes the file only when the choice has changed.
  remembered_server_ = choice.server;
  (choice.server.empty() ? db_local_ : db_server_)->setChecked(true);
  db_name_->setText(QString::fromStdString(choice.server));
  db_name_->setEnabled(!choice.server.empty());
}

void SettingsEditor::ShowDatabaseInUse(const std::string& shown, bool given_on_start) {
  // Shows the database of this run, which can differ from the choice saved for the next start.
  QString text = QStringLiteral("本次运行使用：") + QString::fromStdString(shown);
  if (given_on_start) text += QStringLiteral("（由启动参数 --db 或环境变量 KESTRIN_DB 指定）");
  db_in_use_->setText(text);
  db_in_use_->show();
}

bool SettingsEditor::CheckDatabaseChoice(std::string* server) {
  // For the local choice the server stays empty and the check passes.
  server->clear();
  if (!db_server_->isChecked()) return true;
  *server = db_name_->text().trimmed().toStdString();
  // An empty problem text means the connection string is accepted. Otherwise the message names the
  // problem and focus returns to the field.
  const std::string problem = run::ServerNameProblem(*server);
  if (problem.empty()) return true;
  widgets::Inform(this, QStringLiteral("数据库连接串无效：") + QString::fromStdString(problem));
  db_name_->setFocus();
  return false;
}

bool SettingsEditor::SaveDatabaseChoice(const std::string& server) {
  // An unchanged choice writes nothing and shows no message.
  if (server == remembered_server_) return true;
  std::string error;
  if (!run::WriteDatabaseChoice(data_dir_, server, &error)) {
    widgets::Inform(this, QStringLiteral("数据库选择保存失败：") + QString::fromStdString(error));
    return false;
  }
  remembered_server_ = server;
  widgets::Inform(this, server.empty()
                            ? QStringLiteral("已选择本机的 KS.db，重新启动 KS 后生效。")
                            : QStringLiteral("已选择数据库服务器 ") +
                                  QString::fromStdString(storage::MaskedDatabaseName(server)) +
                                  QStringLiteral("，重新启动 KS 后生效。"));
  return true;
}

void SettingsEditor::UpdateProxyFields() {
  // std::max guards index -1, when the list has no current item. Only mode 1 ("启用代理服务器") enables
  // the four fields.
  const bool named = kProxyModes[std::max(0, proxy_->currentIndex())] == 1;
  for (QLineEdit* e : {proxyurl_, proxyport_, proxyuser_, proxypwd_}) e->setEnabled(named);
}

storage::BaseRow SettingsEditor::FromControls() const {
  // Starting from row_ keeps every column that has no control here.
  storage::BaseRow r = row_;
  r.isloginrun = loginrun_->isChecked();
  r.isauto = auto_->isChecked();
  r.ismini = mini_->isChecked();
  r.autoupdate = autoupdate_->isChecked();
  // An emptied interval or timeout stores 1, not the 0 its range allows. The total-time and speed
  // fields store 0, which their tooltips call the default.
  r.delaytime = NumberOf(delaytime_, 0, 99999, 1);
  r.readtimeout = NumberOf(readtimeout_, 0, 99999, 1);
  r.trymax = NumberOf(trymax_, 1, 99, 1);
  r.transfertimeout = NumberOf(transfertimeout_, 0, 99999, 0);
  r.downloadtimeout = NumberOf(downloadtimeout_, 0, 99999, 0);
  r.minspeed = NumberOf(minspeed_, 0, 99999999, 0);
  r.minspeedafter = NumberOf(minspeedafter_, 0, 99999, 0);
  r.downloadmax = NumberOf(downloadmax_, 1, storage::kMaxDownloadMax, storage::kDefaultDownloadMax);
  r.workers = NumberOf(workers_, 1, storage::kMaxWorkers, storage::kDefaultWorkers);
  r.hostlimit = NumberOf(hostlimit_, 1, storage::kMaxHostLimit, storage::kDefaultHostLimit);
  r.renderrecycle = NumberOf(renderrecycle_, 1, storage::kMaxRenderRecycle, storage::kDefaultRenderRecycle);
  r.renderpool = NumberOf(renderpool_, 1, storage::kMaxRenderPool, storage::kDefaultRenderPool);
  // Keep a mode the drop-down does not list when the user left it alone.
  const int shown = kProxyModes[std::max(0, proxy_->currentIndex())];
  if (!(shown == 0 && row_.isproxy != 0 && row_.isproxy != 1 && row_.isproxy != 2)) r.isproxy = shown;
  // Cut to the field's maximum length, in case the text is longer than typing allows.
  r.proxyurl = proxyurl_->text().left(200).toStdString();
  r.proxyport = NumberOf(proxyport_, 1, 99999, 80);
  r.proxyuser = proxyuser_->text().left(100).toStdString();
  r.proxypwd = proxypwd_->text().left(100).toStdString();
  r.Trojancode = trojan_->toPlainText().toStdString();
  r.userAgent = useragent_->toPlainText().toStdString();
  r.transrule = transrule_->toPlainText().toStdString();
  r.transrule2 = transrule2_->toPlainText().toStdString();
  r.transruleyd = transruleyd_->toPlainText().toStdString();
  // Trimmed before the address check in WriteRow.
  r.libreurl = libreurl_->text().trimmed().left(500).toStdString();
  r.librekey = librekey_->text().left(200).toStdString();
  r.librepiece = NumberOf(librepiece_, storage::kMinLibrePiece, storage::kMaxLibrePiece, storage::kDefaultLibrePiece);
  return r;
}

bool SettingsEditor::WriteRow() {
  // When FindSetting finds no entry for a name, that check is skipped and the value is stored as
  // read.
  storage::BaseRow r = FromControls();
  // The service address follows the same rule as `kestrin-cli settings set`.
  if (const storage::SettingInfo* info = storage::FindSetting("libreurl")) {
    std::string checked;
    std::string problem = storage::CheckSettingValue(*info, r.libreurl, checked);
    if (!problem.empty()) {
      widgets::Inform(this, QStringLiteral("自建翻译服务地址无效：") + QString::fromStdString(problem));
      libreurl_->setFocus();
      return false;
    }
    // The normalised value from the check is what is stored; the field on screen keeps the typed
    // text.
    r.libreurl = checked;
  }
  // The proxy address too: an address and nothing else.
  if (const storage::SettingInfo* info = storage::FindSetting("proxyURL")) {
    std::string checked;
    std::string problem = storage::CheckSettingValue(*info, r.proxyurl, checked);
    if (!problem.empty()) {
      widgets::Inform(this, QStringLiteral("代理服务器地址无效：") + QString::fromStdString(problem));
      proxyurl_->setFocus();
      return false;
    }
    r.proxyurl = checked;
  }
  // Nothing is written unless both addresses pass. On a failed write row_ keeps the previous row.
  if (!storage::WriteBaseRow(db_, r)) {
    widgets::Inform(this, QStringLiteral("设置保存失败：") + QString::fromStdString(db_.error()));
    return false;
  }
  // The written row becomes the new baseline for the next FromControls.
  row_ = r;
  return true;
}

bool SettingsEditor::Save() {
  std::string server;
  // Checked before anything is written, so an invalid connection string leaves the row and the
  // file untouched.
  if (!CheckDatabaseChoice(&server)) return false;
  if (!WriteRow()) return false;
  // Refreshes the shared settings record, so the rest of the program sees the new values.
  storage::LoadSettings(db_, settings_);
  std::string error;
  // An autostart failure is reported but does not stop the save.
  if (!SetAutostart(autostart_path_, row_.isloginrun, executable_, kProductName, data_dir_,
                    &error))
    widgets::Inform(this, QStringLiteral("开机自动运行设置失败：") + QString::fromStdString(error));
  // The settings are saved even when the choice's file cannot be written;
  // the message says so and the window stays open.
  if (!SaveDatabaseChoice(server)) return false;
  // Reached only when the row and the choice file are both written.
  accept();
  return true;
}

void SettingsEditor::FetchUserAgent() {
  // No browser engine is built in: offer the agent of a current desktop
  // browser and say where it came from.
  useragent_->setPlainText(QString::fromUtf8(kDefaultUserAgent));
  widgets::Inform(this, QStringLiteral("本程序没有内置浏览器引擎，已填入常用桌面浏览器的 UserAgent。"));
  // Writes the whole row at once, so all fields edited so far are stored too, not only the agent.
  // A failed write has already shown its message.
  WriteRow();
}

void SettingsEditor::done(int result) {
  // Closing any way reloads the record from the table.
  storage::LoadSettings(db_, settings_);
  QDialog::done(result);
}

}  // namespace kestrin::gui
