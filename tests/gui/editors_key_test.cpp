// The middle rule editor against a real database file: the word lists
// cleaned when left and stored by 确定, the synonym count, word list files in
// GBK and UTF-8, and the watermark page (positions stored at once, the
// preview's logo where the position puts it).
#include <QButtonGroup>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QCoreApplication>
#include <QRadioButton>
#include <QSlider>

#include "editors/group_tree.h"
#include "editors/key_editor.h"
#include "widgets/memo_edit.h"
#include "gui_support.h"
#include "pattern/text_codec.h"
#include "storage/database.h"

namespace kestrin::test {
namespace {

using editors::KeyEditor;

// Fixture for the middle rule editor: builds rules straight in the database, reads columns back,
// and opens editors whose file dialog is replaced by `answer_file_`.
class KeyEditorTest : public GuiTest {
 protected:
  // Each call adds a fresh 'key' group holding just this rule. `sets` is a raw SQL assignment list
  // spliced into an update, e.g. "key_title='old'"; left empty, the update is skipped.
  int64_t Rule(const std::string& name, const std::string& sets = "") {
    auto g = db().Prepare("insert into Glist (G_name, g_type) values ('组', 'key')");
    EXPECT_TRUE(g.Exec());
    const int64_t group = db().LastInsertId();
    auto st = db().Prepare("insert into rule_key (name, g_id) values (:n, :g)");
    st.Bind("n", name).Bind("g", group);
    EXPECT_TRUE(st.Exec()) << st.error();
    const int64_t id = db().LastInsertId();
    if (!sets.empty()) {
      EXPECT_TRUE(db().Execute("update rule_key set " + sets + " where id=" + std::to_string(id)));
    }
    return id;
  }
  std::string Col(int64_t id, const std::string& column) {
    auto st = db().Prepare("select " + column + " from rule_key where id=:id");
    st.Bind("id", id);
    // "<gone>" marks a missing row, so a deleted rule is not mistaken for one with an empty
    // column.
    return st.Step() ? st.Text(0) : std::string("<gone>");
  }
  std::unique_ptr<KeyEditor> Open() {
    auto e = std::make_unique<KeyEditor>(db(), remembered_);
    // The stubbed dialog keeps the name a save dialog proposes and answers with `answer_file_`; an
    // empty answer plays a cancelled dialog.
    e->pick_file = [this](const QString&, bool save, const QString& proposed) {
      if (save) proposed_ = proposed;
      return answer_file_;
    };
    return e;
  }
  template <typename T>
  static T* F(KeyEditor& e, const char* name) {
    // A missing child fails the test with the object name, so a renamed widget is easy to find.
    T* w = e.findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString File(const char* name) { return QString::fromStdString(dir_.path() + "/" + name); }
  // Raw bytes with no conversion, so each test controls the exact GBK or UTF-8 bytes a file holds.
  static void Write(const QString& path, const std::string& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes.data(), static_cast<qint64>(bytes.size()));
  }
  static std::string Read(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll().toStdString();
  }
  // A 20×10 opaque red logo.
  QString Logo() {
    const QString path = File("logo.png");
    QImage logo(20, 10, QImage::Format_ARGB32);
    logo.fill(QColor(255, 0, 0));
    EXPECT_TRUE(logo.save(path, "PNG"));
    return path;
  }

  // Passed to every editor; at 0 the editor starts on the sole rule, and a test sets 1 to start on
  // the first of several.
  int remembered_ = 0;
  QString answer_file_;
  QString proposed_;
};

TEST_F(KeyEditorTest, WordListsAreCleanedWhenLeftAndStoredByOk) {
  const int64_t id = Rule("中间一");
  auto e = Open();
  ASSERT_EQ(e->current_id(), id);
  EXPECT_EQ(F<QLabel>(*e, "ruleName")->text(), QStringLiteral("中间一"));
  auto* title = F<widgets::MemoEdit>(*e, "key_title");
  title->setPlainText(QStringLiteral("  新闻 \n\n"));
  // Stands in for the box losing focus, which is when trimming and dropping blank lines happen.
  emit title->left();
  EXPECT_EQ(title->toPlainText(), QStringLiteral("新闻"));
  EXPECT_TRUE(F<QPushButton>(*e, "apply")->isEnabled());
  // Never left, so it keeps its blank line and leading space even after saving.
  F<widgets::MemoEdit>(*e, "key_content")->setPlainText(QStringLiteral("a\n\n b"));  // not left
  F<widgets::MemoEdit>(*e, "mg_title")->setPlainText(QStringLiteral("\t广告\n\n"));  // cleaned at saving
  F<widgets::MemoEdit>(*e, "mg_content")->setPlainText(QStringLiteral("x"));
  F<widgets::MemoEdit>(*e, "Synword")->setPlainText(QStringLiteral("旧=新\n\n 甲=乙"));  // never cleaned
  F<QCheckBox>(*e, "imgmark")->setChecked(true);
  F<QDoubleSpinBox>(*e, "logow")->setValue(2.54);
  F<QDoubleSpinBox>(*e, "logoh")->setValue(100);
  F<QPushButton>(*e, "ok")->click();
  EXPECT_TRUE(told_.isEmpty());
  EXPECT_EQ(Col(id, "key_title"), "新闻");
  EXPECT_EQ(Col(id, "key_content"), "a\n\n b");
  EXPECT_EQ(Col(id, "mg_title"), "广告");
  EXPECT_EQ(Col(id, "mg_content"), "x");
  EXPECT_EQ(Col(id, "Synword"), "旧=新\n\n 甲=乙");
  EXPECT_EQ(Col(id, "imgmark"), "1");
  // 2.54 is kept to one decimal, and 100 is stored as "100.0".
  EXPECT_EQ(Col(id, "logow"), "2.5");
  EXPECT_EQ(Col(id, "logoh"), "100.0");
}

TEST_F(KeyEditorTest, CancelDiscardsAndSwitchingRulesSaves) {
  const int64_t a = Rule("a", "key_title='old'");
  const int64_t b = Rule("b");
  remembered_ = 1;  // the first rule
  auto e = Open();
  ASSERT_EQ(e->current_id(), a);
  F<widgets::MemoEdit>(*e, "key_title")->setPlainText("new");
  e->tree()->setCurrentItem(e->tree()->ItemNode(b));
  ASSERT_EQ(e->current_id(), b);
  // Switching rules stored the pending text of the rule left behind.
  EXPECT_EQ(Col(a, "key_title"), "new");
  F<widgets::MemoEdit>(*e, "key_title")->setPlainText("pending");
  F<QPushButton>(*e, "cancel")->click();
  // Cancel dropped "pending", so b keeps its empty title.
  EXPECT_EQ(Col(b, "key_title"), "");
}

TEST_F(KeyEditorTest, SynonymCountFollowsTheList) {
  // Lines split by CR LF count once each: three entries.
  Rule("r", "Synword='a=b\r\nc=d\r\ne=f'");
  auto e = Open();
  auto* count = F<QLabel>(*e, "synCount");
  EXPECT_EQ(count->text(), QStringLiteral("当前共有 3 个词条"));
  F<widgets::MemoEdit>(*e, "Synword")->setPlainText("");
  EXPECT_EQ(count->text(), QStringLiteral("当前共有 0 个词条"));
  // A long list loads, counts and saves whole.
  QString big;
  for (int i = 0; i < 100000; ++i) big += QStringLiteral("旧词%1=新词%1\n").arg(i);
  // Dropping the last newline leaves exactly 100000 lines to count.
  big.chop(1);
  F<widgets::MemoEdit>(*e, "Synword")->setPlainText(big);
  EXPECT_EQ(count->text(), QStringLiteral("当前共有 100000 个词条"));
  EXPECT_EQ(editors::CountLines(big), 100000);
  F<QPushButton>(*e, "apply")->click();
  EXPECT_EQ(QString::fromStdString(Col(e->current_id(), "Synword")), big);
}

TEST_F(KeyEditorTest, WordListsRoundTripInGbk) {
  const int64_t id = Rule("r");
  auto e = Open();
  const std::string text = "美丽=漂亮\r\n快速=迅速\r\n";
  const std::string gbk = pattern::Utf8ToGbk(text);
  // GBK bytes differ from the UTF-8 text, so passing the next checks proves a conversion took
  // place.
  ASSERT_NE(gbk, text);
  Write(File("in.txt"), gbk);
  answer_file_ = File("in.txt");
  F<QPushButton>(*e, "importWords")->click();
  // Import turns CR LF into LF and drops the final line ending.
  EXPECT_EQ(F<widgets::MemoEdit>(*e, "Synword")->toPlainText(), QStringLiteral("美丽=漂亮\n快速=迅速"));
  EXPECT_EQ(F<QLabel>(*e, "synCount")->text(), QStringLiteral("当前共有 2 个词条"));

  answer_file_ = File("out.txt");
  F<QPushButton>(*e, "exportWords")->click();
  EXPECT_EQ(proposed_, QStringLiteral("伪原创词表.txt"));
  // Export puts CR LF back after every line, the last too, rebuilding the imported bytes exactly.
  EXPECT_EQ(Read(File("out.txt")), gbk);  // GBK, every line ended by CR LF
  F<QPushButton>(*e, "ok")->click();
  EXPECT_EQ(Col(id, "Synword"), "美丽=漂亮\n快速=迅速");
}

TEST_F(KeyEditorTest, Utf8FilesAreRecognisedAndKeptWhole) {
  Rule("r");
  auto e = Open();
  // One file starts with the UTF-8 byte order mark; the other is UTF-8 with no mark.
  Write(File("utf8.txt"), "\xEF\xBB\xBF旧=新\r\n");
  Write(File("plain.txt"), "好=佳");
  answer_file_ = File("utf8.txt");
  F<QPushButton>(*e, "importWords")->click();
  // The mark is recognised and removed, and the trailing line ending is dropped.
  EXPECT_EQ(F<widgets::MemoEdit>(*e, "Synword")->toPlainText(), QStringLiteral("旧=新"));
  answer_file_ = File("plain.txt");
  F<QPushButton>(*e, "importWords")->click();
  EXPECT_EQ(F<widgets::MemoEdit>(*e, "Synword")->toPlainText(), QStringLiteral("好=佳"));
  // A missing file or a cancelled dialog changes nothing.
  answer_file_ = File("missing.txt");
  F<QPushButton>(*e, "importWords")->click();
  answer_file_.clear();
  F<QPushButton>(*e, "importWords")->click();
  EXPECT_EQ(F<widgets::MemoEdit>(*e, "Synword")->toPlainText(), QStringLiteral("好=佳"));
  // A character GBK lacks: written as UTF-8 rather than lost, and said so.
  F<widgets::MemoEdit>(*e, "Synword")->setPlainText(QStringLiteral("笑=😀"));
  answer_file_ = File("emoji.txt");
  F<QPushButton>(*e, "exportWords")->click();
  // The emoji has no GBK form, so the whole file is written as UTF-8 with a byte order mark.
  EXPECT_EQ(Read(File("emoji.txt")), "\xEF\xBB\xBF笑=😀\r\n");
  // One message tells the user the file was written as UTF-8.
  EXPECT_EQ(told_.size(), 1);
  F<QPushButton>(*e, "importWords")->click();
  EXPECT_EQ(F<widgets::MemoEdit>(*e, "Synword")->toPlainText(), QStringLiteral("笑=😀"));
}

TEST_F(KeyEditorTest, PositionIsStoredAtOnceAndPlacesThePreviewLogo) {
  const QString logo = Logo();
  // Full opacity keeps the logo's red unmixed, so pixels can be compared exactly.
  const int64_t id = Rule("r", "imgmarkfilename='" + logo.toStdString() + "', imgalpha=255");
  auto e = Open();
  EXPECT_TRUE(F<QRadioButton>(*e, "imgwz5")->isChecked());  // nothing stored: 正中
  QImage shown = e->preview();
  ASSERT_FALSE(shown.isNull());
  const int W = shown.width(), H = shown.height();
  // The 20×10 logo centred on the preview covers its middle pixel but not its corner.
  EXPECT_EQ(shown.pixelColor(W / 2, H / 2), QColor(255, 0, 0));
  EXPECT_NE(shown.pixelColor(0, 0), QColor(255, 0, 0));

  // The position is saved with the row's other pending changes, so they are
  // not left behind when the rule is switched afterwards.
  F<widgets::MemoEdit>(*e, "mg_content")->setPlainText("敏感");
  // Position 9 is the bottom right: the logo covers columns W-20 to W-1 and rows H-10 to H-1, so
  // (W-21, H-11) lies just outside.
  F<QRadioButton>(*e, "imgwz9")->click();
  EXPECT_EQ(Col(id, "imgwz"), "9");
  EXPECT_EQ(Col(id, "mg_content"), "敏感");
  shown = e->preview();
  EXPECT_EQ(shown.pixelColor(W - 1, H - 1), QColor(255, 0, 0));
  EXPECT_EQ(shown.pixelColor(W - 20, H - 10), QColor(255, 0, 0));
  EXPECT_NE(shown.pixelColor(W - 21, H - 11), QColor(255, 0, 0));
  EXPECT_NE(shown.pixelColor(W / 2, H / 2), QColor(255, 0, 0));

  F<QRadioButton>(*e, "imgwz1")->click();
  // Position 1 puts the logo at the top left corner.
  EXPECT_EQ(e->preview().pixelColor(0, 0), QColor(255, 0, 0));

  // Opacity: the bar's left end (0) leaves the sample picture as it is.
  const QColor background = e->preview().pixelColor(W - 2, H - 2);
  F<QSlider>(*e, "imgalpha")->setValue(0);
  EXPECT_EQ(e->preview().pixelColor(2, 2), background);
  F<QSlider>(*e, "imgalpha")->setValue(128);
  const QColor half = e->preview().pixelColor(2, 2);
  // Half opacity mixes red into the picture: red never falls, and green drops without reaching
  // zero.
  EXPECT_GE(half.red(), background.red());
  EXPECT_LT(half.green(), background.green());
  EXPECT_GT(half.green(), 0);
  EXPECT_TRUE(F<QPushButton>(*e, "apply")->isEnabled());

  F<QPushButton>(*e, "cancel")->click();
  // The position was stored on its click, while the opacity change is undone by cancel.
  EXPECT_EQ(Col(id, "imgwz"), "1");  // stored although cancelled
  EXPECT_EQ(Col(id, "imgalpha"), "255");
}

TEST_F(KeyEditorTest, BrowseTakesTheLogoOrLeavesTheName) {
  const int64_t id = Rule("r", "imgmarkfilename='/nowhere/old.gif', imgalpha=40");
  auto e = Open();
  // The stored file cannot be read, so the preview is empty while the name still shows.
  EXPECT_TRUE(e->preview().isNull());  // unreadable: empty preview, name kept
  EXPECT_EQ(F<QLineEdit>(*e, "imgmarkfilename")->text(), QStringLiteral("/nowhere/old.gif"));
  EXPECT_TRUE(F<QLineEdit>(*e, "imgmarkfilename")->isReadOnly());
  // A cancelled browse leaves both the name and the opacity as they were.
  answer_file_.clear();
  F<QPushButton>(*e, "browseLogo")->click();
  EXPECT_EQ(F<QLineEdit>(*e, "imgmarkfilename")->text(), QStringLiteral("/nowhere/old.gif"));
  EXPECT_EQ(F<QSlider>(*e, "imgalpha")->value(), 40);

  answer_file_ = Logo();
  F<QPushButton>(*e, "browseLogo")->click();
  EXPECT_EQ(F<QLineEdit>(*e, "imgmarkfilename")->text(), answer_file_);
  // Taking a new logo resets the opacity to full.
  EXPECT_EQ(F<QSlider>(*e, "imgalpha")->value(), 255);
  EXPECT_FALSE(e->preview().isNull());
  F<QPushButton>(*e, "ok")->click();
  EXPECT_EQ(QString::fromStdString(Col(id, "imgmarkfilename")), answer_file_);
  EXPECT_EQ(Col(id, "imgalpha"), "255");
}

TEST_F(KeyEditorTest, FitsASmallScreen) {
  Rule("r");
  auto e = Open();
  const QSize hint = e->minimumSizeHint();
  EXPECT_LE(hint.width(), 1024);
  // The height allows 48 pixels less than a 768-pixel screen.
  EXPECT_LE(hint.height(), 768 - 48);
}

TEST_F(KeyEditorTest, Screenshot) {
  const QString out = qEnvironmentVariable("KESTRIN_SCREENSHOT_DIR");
  // Runs only when the environment names a folder to write the pictures to.
  if (out.isEmpty()) GTEST_SKIP() << "KESTRIN_SCREENSHOT_DIR not set";
  Rule("示例规则", "key_title='新闻', mg_title='广告', Synword='美丽=漂亮\r\n快速=迅速', imgmark=1, imgwz=9, imgalpha=200, logow=2, logoh=2");
  {
    auto st = db().Prepare("update rule_key set imgmarkfilename=:f");
    st.Bind("f", Logo().toStdString());
    ASSERT_TRUE(st.Exec());
  }
  auto e = Open();
  // The same bounds FitsASmallScreen checks against.
  e->resize(1024 - 16, 768 - 48);
  e->show();
  auto* pages = e->findChild<QTabWidget*>();
  ASSERT_NE(pages, nullptr);
  for (int i = 0; i < pages->count(); ++i) {
    pages->setCurrentIndex(i);
    // Lets the newly selected page lay out and paint before it is grabbed.
    QCoreApplication::processEvents();
    // Files are numbered from 1, one for each tab page.
    EXPECT_TRUE(e->grab().save(out + QStringLiteral("/editor2_key_%1.png").arg(i + 1)));
  }
}

}  // namespace
}  // namespace kestrin::test
