// The rule tester: a free-standing window that runs a rule of the rule
// language over pasted page source and lists every match and every captured
// piece; and the small dialog that asks for page source (pasted, from a file,
// or fetched from an address) for a test.
#pragma once

#include <QDialog>
#include <QWidget>

#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace kestrin::storage {
struct TRDATABASE;
}
namespace kestrin::net {
struct RenderWish;
}

namespace kestrin::editors {

// Fetches a page for a test: true with the page as text, or false with a
// message. Runs on a worker thread.
using TestSourceFetch = std::function<bool(const std::string& url, std::string* page, std::string* message)>;
// A fetch through the HTTP client with a copy of these settings and cookie jar.
TestSourceFetch HttpTestSourceFetch(const storage::TRDATABASE& settings, std::string cookie_jar_path);
// The same page through the page renderer (kestrin-render), as a run reads
// it for a rule that renders: the document after its scripts ran.
TestSourceFetch RenderedTestSourceFetch(const storage::TRDATABASE& settings, std::string cookie_jar_path,
                                        const net::RenderWish& wish);

class RuleTester : public QWidget {
  Q_OBJECT
 public:
  explicit RuleTester(QWidget* parent = nullptr);
  ~RuleTester() override;

  // "测试": the rule over the source into the two output boxes.
  void RunTest();

  QPlainTextEdit* rule() const { return memo2_; }
  QPlainTextEdit* source() const { return memo3_; }
  QPlainTextEdit* matches() const { return memo1_; }
  QPlainTextEdit* groups() const { return memo4_; }
  QCheckBox* ignore_case() const { return chki_; }
  QCheckBox* global() const { return chkg_; }
  QWidget* output_panel() const { return output_; }
  QPushButton* test_button() const { return test_; }

  // Used by "载入源码...": where the source dialog fetches addresses.
  TestSourceFetch fetch;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  void LoadSource();
  void Relayout();

  QPlainTextEdit* memo1_ = nullptr;
  QPlainTextEdit* memo2_ = nullptr;
  QPlainTextEdit* memo3_ = nullptr;
  QPlainTextEdit* memo4_ = nullptr;
  QCheckBox* chki_ = nullptr;
  QCheckBox* chkg_ = nullptr;
  QPushButton* test_ = nullptr;
  QWidget* input_ = nullptr;
  QWidget* output_ = nullptr;
  bool snapping_ = false;
};

// Creates the tester if there is none, shows it and brings it to the front.
// One tester at a time; it frees itself when closed.
RuleTester* OpenRuleTester(QWidget* parent = nullptr, TestSourceFetch fetch = {});
// The open tester, or null.
RuleTester* CurrentRuleTester();

// The source dialog: a header the caller sets, the box `Mcontent` (lines
// wrapped), "确定" and "取消"; besides pasting, "打开文件..." reads a file
// and "获取" fetches the address (off the window's thread; the dialog stays
// usable meanwhile). For a rule that renders, "查看渲染后源码" fetches it
// through the page renderer instead. The address last fetched is offered
// again the next time the dialog opens (for the program's run).
class TestSourceDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TestSourceDialog(QWidget* parent = nullptr);
  ~TestSourceDialog() override;

  void SetCaption(const QString& caption);
  void SetFetch(TestSourceFetch fetch) { fetch_ = std::move(fetch); }
  // The renderer's fetch; empty hides "查看渲染后源码".
  void SetRenderFetch(TestSourceFetch fetch);
  // A file's bytes as page text into the box; false (message shown) when it
  // cannot be read.
  bool LoadFile(const QString& path);
  // Starts fetching the address in the address box; `fetched` is emitted
  // when it is done (the box then holds the page, or the message is shown).
  void StartFetch(bool rendered = false);
  bool fetching() const { return fetching_; }
  // The address the dialog last fetched (kept for the program's run).
  static QString& LastAddress();

  QLabel* header() const { return header_; }
  QPlainTextEdit* content() const { return content_; }
  QLineEdit* address() const { return address_; }
  QPushButton* fetch_button() const { return get_; }
  QPushButton* render_button() const { return render_; }

 signals:
  void fetched(bool ok);

 private:
  void FinishFetch(bool ok, const QString& page, const QString& message);

  QLabel* header_ = nullptr;
  QPlainTextEdit* content_ = nullptr;
  QLineEdit* address_ = nullptr;
  QPushButton* get_ = nullptr;
  QPushButton* render_ = nullptr;
  TestSourceFetch fetch_;
  TestSourceFetch render_fetch_;
  bool fetching_ = false;
};

// The shared test input text: what "确定" last handed back.
QString& TestInputText();
// Shows the source dialog with `caption` (modal) unless one is already
// showing: 1 for "确定" (TestInputText() then holds the text), 2 for "取消".
// `render_fetch` set: the rule renders, and the dialog offers the rendered
// source too.
int AskTestSource(QWidget* parent, const QString& caption, TestSourceFetch fetch = {},
                  TestSourceFetch render_fetch = {});
// The dialog AskTestSource is showing, or null.
TestSourceDialog* CurrentTestSourceDialog();

}  // namespace kestrin::editors
