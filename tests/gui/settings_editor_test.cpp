// The settings editor: what "确定" saves comes back when the editor opens
// again, closing without it keeps the table, and the autostart entry follows
// the check box.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QRadioButton>
#include <QTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QCoreApplication>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "gui/autostart.h"
#include "gui/settings_editor.h"
#include "gui/window_start.h"
#include "run/database_choice.h"
#include "storage/server_password.h"
#include "support/backend.h"
#include "support/pg_server.h"
#include "net/http_client.h"
#include "gui_support.h"
#include "storage/base_row.h"
#include "storage/database.h"

namespace kestrin::test {
namespace {

class SettingsEditorTest : public GuiTest {
 protected:
  std::unique_ptr<gui::SettingsEditor> Open() {
    return std::make_unique<gui::SettingsEditor>(db(), session_->settings, autostart_,
                                                 "/opt/kestrin dir/kestrin", session_->data_dir);
  }
  template <typename T>
  static T* Field(gui::SettingsEditor& e, const char* name) {
    T* w = e.findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  std::string autostart_ = dir_.File("config/autostart/kestrin.desktop");
};

TEST_F(SettingsEditorTest, SavedValuesReloadIntoTheRecordAndTheEditor) {
  {
    auto e = Open();
    Field<QLineEdit>(*e, "delaytime")->setText("45");
    Field<QLineEdit>(*e, "readtimeout")->setText("20");
    Field<QLineEdit>(*e, "trymax")->setText("3");
    Field<QLineEdit>(*e, "transfertimeout")->setText("90");
    Field<QLineEdit>(*e, "downloadtimeout")->setText("900");
    Field<QLineEdit>(*e, "minspeed")->setText("2048");
    Field<QLineEdit>(*e, "minspeedafter")->setText("10");
    EXPECT_EQ(Field<QLineEdit>(*e, "downloadmax")->text(), "256");
    Field<QLineEdit>(*e, "downloadmax")->setText("64");
    EXPECT_EQ(Field<QLineEdit>(*e, "renderrecycle")->text(), "200");
    Field<QLineEdit>(*e, "renderrecycle")->setText("50");
    EXPECT_EQ(Field<QLineEdit>(*e, "renderpool")->text(), "2");
    Field<QLineEdit>(*e, "renderpool")->setText("4");
    Field<QCheckBox>(*e, "isauto")->setChecked(true);
    Field<QComboBox>(*e, "isproxy")->setCurrentIndex(2);  // 启用代理服务器
    Field<QLineEdit>(*e, "proxyurl")->setText("127.0.0.1");
    Field<QLineEdit>(*e, "proxyport")->setText("3128");
    Field<QLineEdit>(*e, "proxypwd")->setText("secret");
    Field<QPlainTextEdit>(*e, "Trojancode")->setPlainText("hijacked");
    Field<QPushButton>(*e, "ok")->click();
    EXPECT_EQ(e->result(), QDialog::Accepted);
  }
  const storage::TRDATABASE& s = session_->settings;
  EXPECT_EQ(s.delaytime, 45);
  EXPECT_EQ(s.readtimeout, 20);
  EXPECT_EQ(s.attempts, 4);
  // The transfer bounds reach the record the HTTP client reads.
  EXPECT_EQ(net::TransferBoundsOf(s, false).totalSeconds, 90);
  EXPECT_EQ(net::TransferBoundsOf(s, true).totalSeconds, 900);
  EXPECT_EQ(net::TransferBoundsOf(s, false).minBytesPerSecond, 2048);
  EXPECT_EQ(net::TransferBoundsOf(s, false).speedGraceSeconds, 10);
  EXPECT_EQ(s.downloadmax, 64);
  EXPECT_EQ(s.renderrecycle, 50);
  EXPECT_EQ(s.renderpool, 4);
  EXPECT_TRUE(s.isauto);
  EXPECT_EQ(s.isproxy, 1);
  EXPECT_EQ(s.proxyURL, "127.0.0.1");
  EXPECT_EQ(s.proxyport, 3128);
  EXPECT_EQ(s.Trojancode, "hijacked");

  auto e = Open();
  EXPECT_EQ(Field<QLineEdit>(*e, "delaytime")->text(), "45");
  EXPECT_EQ(Field<QLineEdit>(*e, "minspeed")->text(), "2048");
  EXPECT_EQ(Field<QLineEdit>(*e, "downloadmax")->text(), "64");
  EXPECT_EQ(Field<QLineEdit>(*e, "renderrecycle")->text(), "50");
  EXPECT_EQ(Field<QLineEdit>(*e, "renderpool")->text(), "4");
  EXPECT_EQ(Field<QComboBox>(*e, "isproxy")->currentIndex(), 2);
  EXPECT_TRUE(Field<QLineEdit>(*e, "proxyurl")->isEnabled());
  EXPECT_EQ(Field<QLineEdit>(*e, "proxypwd")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Field<QLineEdit>(*e, "proxypwd")->text(), "secret");
}

TEST_F(SettingsEditorTest, ProxyModesStoreTheirCodes) {
  const struct {
    int index;
    int stored;
    bool fields_enabled;
  } cases[] = {{0, 0, false}, {1, 2, false}, {2, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    auto e = Open();
    Field<QComboBox>(*e, "isproxy")->setCurrentIndex(c.index);
    for (const char* name : {"proxyurl", "proxyport", "proxyuser", "proxypwd"})
      EXPECT_EQ(Field<QLineEdit>(*e, name)->isEnabled(), c.fields_enabled) << name;
    ASSERT_TRUE(e->Save());
    EXPECT_EQ(db().QueryInt("select isproxy from base"), c.stored);
  }
}

TEST_F(SettingsEditorTest, SelfHostedTranslationServiceFields) {
  {
    auto e = Open();
    EXPECT_EQ(Field<QLineEdit>(*e, "librekey")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Field<QLineEdit>(*e, "librepiece")->text(), "5000");
    Field<QLineEdit>(*e, "libreurl")->setText(" http://127.0.0.1:5000 ");
    Field<QLineEdit>(*e, "librekey")->setText("the-key");
    Field<QLineEdit>(*e, "librepiece")->setText("800");
    ASSERT_TRUE(e->Save());
  }
  EXPECT_EQ(session_->settings.libreurl, "http://127.0.0.1:5000");
  EXPECT_EQ(session_->settings.librekey, "the-key");
  EXPECT_EQ(session_->settings.librepiece, 800);
  {
    auto e = Open();
    EXPECT_EQ(Field<QLineEdit>(*e, "librekey")->text(), "the-key");
    Field<QLineEdit>(*e, "librepiece")->clear();  // an emptied field stores the default
    ASSERT_TRUE(e->Save());
  }
  EXPECT_EQ(session_->settings.librepiece, 5000);
  // An address that is not http(s) is refused and nothing is saved.
  QStringList told;
  widgets::DialogHooks hooks;
  hooks.inform = [&](const QString& text) { told << text; };
  widgets::SetDialogHooks(hooks);
  auto e = Open();
  Field<QLineEdit>(*e, "libreurl")->setText("localhost:5000");
  Field<QLineEdit>(*e, "delaytime")->setText("55");
  EXPECT_FALSE(e->Save());
  widgets::SetDialogHooks({});
  ASSERT_EQ(told.size(), 1);
  EXPECT_TRUE(told[0].contains(QStringLiteral("自建翻译服务地址无效")));
  EXPECT_EQ(db().QueryInt("select delaytime from base"), 30);
}

// Beside 工作线程数 the editor says when a change takes effect: the next
// 开始, not a restart.
TEST_F(SettingsEditorTest, WorkerCountSaysWhenItTakesEffect) {
  auto e = Open();
  auto* workers = Field<QLineEdit>(*e, "workers");
  ASSERT_NE(workers, nullptr);
  QStringList beside;
  for (QLabel* label : workers->parentWidget()->findChildren<QLabel*>()) beside << label->text();
  EXPECT_TRUE(beside.join(' ').contains("下次点击“开始”时生效")) << beside.join(' ').toStdString();
  EXPECT_FALSE(workers->toolTip().contains("重新启动")) << workers->toolTip().toStdString();
  if (const QString out = qEnvironmentVariable("KESTRIN_SCREENSHOT_DIR"); !out.isEmpty()) {
    e->show();
    QCoreApplication::processEvents();
    Field<QScrollArea>(*e, "scroll")->ensureWidgetVisible(workers, 0, 120);
    QCoreApplication::processEvents();
    EXPECT_TRUE(GrabAsShown(e.get()).save(out + "/settings_editor_workers.png"));
  }
}

TEST_F(SettingsEditorTest, Screenshot) {
  const QString out = qEnvironmentVariable("KESTRIN_SCREENSHOT_DIR");
  if (out.isEmpty()) GTEST_SKIP() << "KESTRIN_SCREENSHOT_DIR not set";
  auto e = Open();
  Field<QLineEdit>(*e, "libreurl")->setText("http://127.0.0.1:5000");
  Field<QLineEdit>(*e, "librekey")->setText("secret-key");
  e->show();
  QCoreApplication::processEvents();
  auto* scroll = Field<QScrollArea>(*e, "scroll");
  scroll->ensureWidgetVisible(Field<QLineEdit>(*e, "librepiece"));
  QCoreApplication::processEvents();
  EXPECT_TRUE(e->grab().save(out + "/settings_editor.png"));
  // The 数据库 group with a server chosen, as the window shows it.
  Field<QRadioButton>(*e, "dbServer")->setChecked(true);
  Field<QLineEdit>(*e, "dbServerName")->setText("postgresql://kestrin@db.example:5432/kestrin");
  e->ShowDatabaseInUse(session_->database_path, false);
  scroll->ensureWidgetVisible(Field<QLabel>(*e, "dbInUse"));
  scroll->ensureWidgetVisible(Field<QRadioButton>(*e, "dbLocal"), 0, 80);  // the group's title too
  QCoreApplication::processEvents();
  EXPECT_TRUE(GrabAsShown(e.get()).save(out + "/settings_editor_database.png"));
}

// The 数据库 choice: KS.db by default; a server's connection string is
// checked (no password) and remembered in the data folder for the next
// start, with the window saying the change counts from then; KS.db again
// removes it.
TEST_F(SettingsEditorTest, DatabaseChoiceIsCheckedAndRememberedForTheNextStart) {
  const std::string file = dir_.File(run::kDatabaseChoiceFileName);
  const std::string server = "postgresql://kestrin@db.example:5432/kestrin";
  {
    auto e = Open();
    EXPECT_TRUE(Field<QRadioButton>(*e, "dbLocal")->isChecked());
    EXPECT_FALSE(Field<QLineEdit>(*e, "dbServerName")->isEnabled());
    EXPECT_TRUE(Field<QLabel>(*e, "dbNote")->text().contains(QStringLiteral("重新启动")));
    Field<QRadioButton>(*e, "dbServer")->setChecked(true);
    EXPECT_TRUE(Field<QLineEdit>(*e, "dbServerName")->isEnabled());
    // Refused, and nothing saved: a password, an address that is no server.
    for (const char* bad : {"postgresql://kestrin:pw-in-line@db.example/kestrin", "db.example:5432", ""}) {
      SCOPED_TRACE(bad);
      told_.clear();
      Field<QLineEdit>(*e, "dbServerName")->setText(bad);
      Field<QLineEdit>(*e, "delaytime")->setText("44");
      EXPECT_FALSE(e->Save());
      ASSERT_EQ(told_.size(), 1);
      EXPECT_TRUE(told_[0].startsWith(QStringLiteral("数据库连接串无效："))) << told_[0].toStdString();
      EXPECT_FALSE(told_[0].contains(QStringLiteral("pw-in-line")));
      EXPECT_FALSE(std::filesystem::exists(file));
      EXPECT_EQ(db().QueryInt("select delaytime from base"), 30);
    }
    told_.clear();
    Field<QLineEdit>(*e, "dbServerName")->setText(QString::fromStdString(" " + server + " "));
    EXPECT_TRUE(e->Save());
    ASSERT_EQ(told_.size(), 1);
    EXPECT_TRUE(told_[0].contains(QStringLiteral("重新启动 KS 后生效"))) << told_[0].toStdString();
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(run::ReadDatabaseChoice(dir_.path()).server, server);
  {
    auto e = Open();
    EXPECT_TRUE(Field<QRadioButton>(*e, "dbServer")->isChecked());
    EXPECT_EQ(Field<QLineEdit>(*e, "dbServerName")->text().toStdString(), server);
    // Saving other settings leaves the unchanged choice alone, without a message.
    told_.clear();
    EXPECT_TRUE(e->Save());
    EXPECT_TRUE(told_.isEmpty());
  }
  auto e = Open();
  e->ShowDatabaseInUse("postgresql://other@db2/k", true);
  EXPECT_TRUE(Field<QLabel>(*e, "dbInUse")->text().contains(QStringLiteral("KESTRIN_DB")));
  Field<QRadioButton>(*e, "dbLocal")->setChecked(true);
  EXPECT_TRUE(e->Save());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SettingsEditorTest, EmptiedNumbersStoreTheirFallbacks) {
  auto e = Open();
  for (const char* name : {"delaytime", "readtimeout", "trymax", "proxyport"})
    Field<QLineEdit>(*e, name)->clear();
  ASSERT_TRUE(e->Save());
  storage::BaseRow row;
  ASSERT_TRUE(storage::ReadBaseRow(db(), row));
  EXPECT_EQ(row.delaytime, 1);
  EXPECT_EQ(row.readtimeout, 1);
  EXPECT_EQ(row.trymax, 1);
  EXPECT_EQ(row.proxyport, 80);
}

TEST_F(SettingsEditorTest, ClosingWithoutOkKeepsTheTableAndReloads) {
  session_->settings.delaytime = 999;  // a stale record
  auto e = Open();
  Field<QLineEdit>(*e, "delaytime")->setText("77");
  e->reject();
  EXPECT_EQ(db().QueryInt("select delaytime from base"), 30);
  EXPECT_EQ(session_->settings.delaytime, 30);
}

TEST_F(SettingsEditorTest, AutostartEntryFollowsTheCheckBox) {
  auto e = Open();
  Field<QCheckBox>(*e, "isloginrun")->setChecked(true);
  ASSERT_TRUE(e->Save());
  ASSERT_TRUE(std::filesystem::exists(autostart_));
  const std::string entry = ReadFile(autostart_);
  // The entry opens the data folder this editor's program uses.
  EXPECT_NE(entry.find("Exec=\"/opt/kestrin dir/kestrin\" --data-dir \"" + session_->data_dir + "\"\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("Name=Kestrin2 个人版\n"), std::string::npos);

  e = Open();
  EXPECT_TRUE(Field<QCheckBox>(*e, "isloginrun")->isChecked());
  Field<QCheckBox>(*e, "isloginrun")->setChecked(false);
  ASSERT_TRUE(e->Save());
  EXPECT_FALSE(std::filesystem::exists(autostart_));
}

TEST_F(SettingsEditorTest, UnwritableAutostartIsReported) {
  WriteFile(dir_.File("config"), "a file where the folder should be");
  auto e = Open();
  Field<QCheckBox>(*e, "isloginrun")->setChecked(true);
  ASSERT_TRUE(e->Save());  // the settings are saved all the same
  ASSERT_FALSE(told_.isEmpty());
  EXPECT_TRUE(told_.last().startsWith("开机自动运行设置失败")) << told_.last().toStdString();
  EXPECT_EQ(db().QueryInt("select isloginrun from base"), 1);
}

TEST_F(SettingsEditorTest, UserAgentButtonFillsAndSavesADefault) {
  auto e = Open();
  Field<QLineEdit>(*e, "delaytime")->setText("12");
  Field<QPushButton>(*e, "fetchUserAgent")->click();
  EXPECT_EQ(Field<QPlainTextEdit>(*e, "userAgent")->toPlainText(), gui::kDefaultUserAgent);
  EXPECT_EQ(told_.size(), 1);
  storage::BaseRow row;
  ASSERT_TRUE(storage::ReadBaseRow(db(), row));
  EXPECT_EQ(row.userAgent, gui::kDefaultUserAgent);
  EXPECT_EQ(row.delaytime, 12);  // the button saves the row as it stands
}

TEST(AutostartTest, PathFollowsXdgConfigHome) {
  const struct {
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/x/conf", "/home/u", "/x/conf/autostart/kestrin.desktop"},
      {"", "/home/u", "/home/u/.config/autostart/kestrin.desktop"},
      {"relative/conf", "/home/u", "/home/u/.config/autostart/kestrin.desktop"},
  };
  for (const auto& c : cases) EXPECT_EQ(gui::AutostartPath(c.xdg, c.home), c.expected) << c.xdg;
}

TEST(AutostartTest, ExecQuotesAwkwardPaths) {
  const struct {
    const char* exe;
    const char* exec_line;
  } cases[] = {
      {"/usr/bin/kestrin", "Exec=\"/usr/bin/kestrin\"\n"},
      {"/a b/$HOME/k%s", "Exec=\"/a b/\\\\$HOME/k%%s\"\n"},
      {"/a\"b\\c", "Exec=\"/a\\\\\"b\\\\\\\\c\"\n"},
      {"/evil\nExec=rm", "Exec=\"/evil Exec=rm\"\n"},
  };
  for (const auto& c : cases) {
    const std::string entry = gui::AutostartEntry(c.exe, "K");
    EXPECT_NE(entry.find(c.exec_line), std::string::npos) << entry;
  }
}

TEST(AutostartTest, DataFolderIsPassedQuotedAndAbsolute) {
  const std::string cwd = std::filesystem::current_path().string();
  const struct {
    const char* dir;
    std::string exec_line;
  } cases[] = {
      {"", "Exec=\"/usr/bin/kestrin\"\n"},
      {"/data/ks", "Exec=\"/usr/bin/kestrin\" --data-dir \"/data/ks\"\n"},
      {"/my data/$ks%", "Exec=\"/usr/bin/kestrin\" --data-dir \"/my data/\\\\$ks%%\"\n"},
      {"rel/ks", "Exec=\"/usr/bin/kestrin\" --data-dir \"" + cwd + "/rel/ks\"\n"},
  };
  for (const auto& c : cases) {
    const std::string entry = gui::AutostartEntry("/usr/bin/kestrin", "K", c.dir);
    EXPECT_NE(entry.find(c.exec_line), std::string::npos) << entry;
  }
}

}  // namespace
}  // namespace kestrin::test

namespace kestrin::test {
namespace {

// 1024×768 at 150 %: the editor gets at most 683×512 logical pixels, less the
// window frame and a panel. It must fit with "确定" in view; the groups
// scroll instead.
TEST_F(SettingsEditorTest, FitsASmallScreenWithItsButtonInView) {
  auto e = std::make_unique<gui::SettingsEditor>(db(), session_->settings, dir_.File("a.desktop"),
                                                 "/usr/bin/kestrin", session_->data_dir);
  const QSize small(683 - 16, 512 - 60);
  const QSize least = e->minimumSizeHint();
  EXPECT_LE(least.height(), small.height());
  EXPECT_LE(least.width(), small.width());
  e->show();
  e->resize(small);
  QCoreApplication::processEvents();
  EXPECT_LE(e->height(), small.height());
  auto* ok = e->findChild<QPushButton*>("ok");
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(ok->isVisible());
  EXPECT_TRUE(e->rect().contains(QRect(ok->mapTo(e.get(), QPoint(0, 0)), ok->size())));
  // Every field stays reachable by scrolling.
  auto* scroll = e->findChild<QScrollArea*>("scroll");
  ASSERT_NE(scroll, nullptr);
  EXPECT_TRUE(scroll->widget()->isAncestorOf(e->findChild<QPlainTextEdit*>("userAgent")));
  EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
  // Opened on a screen, it is never taller than the screen's free area.
  auto again = std::make_unique<gui::SettingsEditor>(db(), session_->settings, dir_.File("a.desktop"),
                                                     "/usr/bin/kestrin", session_->data_dir);
  again->show();
  QCoreApplication::processEvents();
  EXPECT_LE(again->frameGeometry().height(), again->screen()->availableGeometry().height());
  EXPECT_TRUE(again->findChild<QPushButton*>("ok")->isVisible());
}

}  // namespace
}  // namespace kestrin::test

// ------------------------------------------------------------------ on a server

namespace kestrin::test {
namespace {

// Answers the window's modal dialogs as they come up, while it lives, each
// once it has been on the screen for a moment (so a picture of it shows it).
class ModalAnswers {
 public:
  explicit ModalAnswers(std::function<void(QWidget*)> answer) : answer_(std::move(answer)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* w = QApplication::activeModalWidget();
      if (!w || !w->isVisible() || ++shown_for_ < 10) return;
      shown_for_ = 0;
      answer_(w);
    });
    timer_.start(20);
  }

 private:
  std::function<void(QWidget*)> answer_;
  QTimer timer_;
  int shown_for_ = 0;
};

class DbServer : public SettingsEditorTest {};

// The choice made in 基本设置 opens the server at the next start of the
// window; a server that asks for a password gets it from the window's
// dialog; one that cannot be reached is said with its cause and name, and
// the user may go on with KS.db, automatic work then left off.
TEST_F(DbServer, TheWindowOpensTheRememberedServerAsksItsPasswordAndOffersKSdbWhenItFails) {
  const QString shots = qEnvironmentVariable("KESTRIN_SCREENSHOT_DIR");
  const std::string uri = NewDatabaseName(Backend::kPostgres, dir_);
  ASSERT_FALSE(uri.empty());
  {
    auto e = Open();
    Field<QRadioButton>(*e, "dbServer")->setChecked(true);
    Field<QLineEdit>(*e, "dbServerName")->setText(QString::fromStdString(uri));
    ASSERT_TRUE(e->Save());
  }
  run::StartOptions options;
  options.data_dir = dir_.path();
  {
    gui::WindowStart start = gui::StartWindowSession(options);
    ASSERT_TRUE(start.session) << start.message;
    EXPECT_TRUE(start.session->db.is_server());
    EXPECT_EQ(start.session->database_path, uri);
    EXPECT_EQ(start.session->database_source, run::DatabaseSource::kRemembered);
    EXPECT_FALSE(start.used_local_instead);
  }

  // Over TCP the server asks for a password, which the password file lacks
  // (a database of the password's user).
  PgServer& server = PgServer::Shared();
  const std::string fresh = NewDatabaseName(Backend::kPostgres, dir_);
  const std::string dbname = fresh.substr(fresh.find("@/") + 2, fresh.find('?') - fresh.find("@/") - 2);
  ASSERT_TRUE(server.Sql("postgres", "create role kestrin_window login password 'window-secret'"));
  ASSERT_TRUE(server.Sql("postgres", "alter database " + dbname + " owner to kestrin_window"));
  const std::string tcp = "postgresql://kestrin_window@127.0.0.1:" + std::to_string(server.port()) + "/" + dbname;
  const char* had_passfile = std::getenv("PGPASSFILE");
  const std::string old_passfile = had_passfile ? had_passfile : "";
  ::setenv("PGPASSFILE", dir_.File("no-such-file").c_str(), 1);
  ASSERT_TRUE(run::WriteDatabaseChoice(dir_.path(), tcp, nullptr));
  {
    QStringList labels;
    ModalAnswers answers([&](QWidget* w) {
      auto* dialog = qobject_cast<QInputDialog*>(w);
      if (!dialog) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ADD_FAILURE() << w->metaObject()->className() << ": " << (box ? box->text().toStdString() : "");
        if (box) box->findChild<QPushButton*>("quit")->click();
        return;
      }
      labels << dialog->labelText();
      EXPECT_EQ(dialog->textEchoMode(), QLineEdit::Password);
      if (!shots.isEmpty()) GrabAsShown(dialog).save(shots + "/server_password.png");
      dialog->setTextValue(QStringLiteral("window-secret"));
      dialog->accept();
    });
    gui::WindowStart start = gui::StartWindowSession(options);
    ASSERT_TRUE(start.session) << start.message;
    EXPECT_EQ(start.session->database_path, tcp);
    ASSERT_EQ(labels.size(), 1);
    EXPECT_TRUE(QString(labels[0]).remove(QChar(0x200B)).contains(QString::fromStdString(tcp))) << labels[0].toStdString();
    // The grids' connection gets the password from memory.
    storage::Database view;
    EXPECT_TRUE(view.Open(start.session->database_path)) << view.error();
  }
  storage::ForgetServerPassword(tcp);
  if (had_passfile)
    ::setenv("PGPASSFILE", old_passfile.c_str(), 1);
  else
    ::unsetenv("PGPASSFILE");

  // No server on that port: 重试 says it again; "本次使用 KS.db" goes on
  // with the data folder's file, automatic work off although it is set.
  ASSERT_TRUE(db().Execute("update base set isauto=1"));
  const std::string nowhere = "postgresql://kestrin@127.0.0.1:1/kestrin";
  ASSERT_TRUE(run::WriteDatabaseChoice(dir_.path(), nowhere, nullptr));
  QStringList said;
  ModalAnswers answers([&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr) << w->metaObject()->className();
    said << box->text();
    if (!shots.isEmpty()) GrabAsShown(box).save(shots + "/server_failure.png");
    box->findChild<QPushButton*>(said.size() == 1 ? "retry" : "useLocal")->click();
  });
  gui::WindowStart start = gui::StartWindowSession(options);
  ASSERT_TRUE(start.session) << start.message;
  ASSERT_EQ(said.size(), 2);
  EXPECT_TRUE(said[0].contains(QString::fromStdString("无法连接数据库 " + nowhere + "：服务器没有运行")))
      << said[0].toStdString();
  EXPECT_FALSE(start.session->db.is_server());
  EXPECT_EQ(start.session->database_path, dir_.File("KS.db"));
  EXPECT_TRUE(start.used_local_instead);
  EXPECT_FALSE(start.session->settings.isauto);
  // The choice stays for the next start.
  EXPECT_EQ(run::ReadDatabaseChoice(dir_.path()).server, nowhere);
}

}  // namespace
}  // namespace kestrin::test
