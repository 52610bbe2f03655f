// The settings editor: what "确定" saves comes back when the editor opens
// again, closing without it keeps the table, and the autostart entry follows
// the check box.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QCoreApplication>

#include <filesystem>

#include "gui/autostart.h"
#include "gui/settings_editor.h"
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
