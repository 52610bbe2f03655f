// Shared pieces of the window tests: a started session in a temporary data
// folder, rows for the queue, dialog answers, and the model checker.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAbstractItemModelTester>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <string>

#include "widgets/dialogs.h"
#include "run/startup.h"
#include "support/temp_dir.h"

namespace kestrin::test {

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run::StartOptions options;
    options.data_dir = dir_.path();
    run::StartResult start = run::Start(options);
    ASSERT_TRUE(start.session) << start.message;
    session_ = std::move(start.session);
    widgets::DialogHooks hooks;
    hooks.confirm = [this](const QString& text) {
      asked_ << text;
      return answer_;
    };
    hooks.inform = [this](const QString& text) { told_ << text; };
    widgets::SetDialogHooks(hooks);
  }
  void TearDown() override { widgets::SetDialogHooks({}); }

  storage::Database& db() { return session_->db; }
  int64_t AddGroup(const std::string& name);
  int64_t AddPlan(int64_t group, const std::string& name, int sn = 0);
  // A queued article; returns its id.
  int64_t AddArticle(int64_t plan, const std::string& title, bool action = false,
                     bool post = false, int err = 0, bool chk = false,
                     const std::string& posttime = "2024-05-01 10:00:00");
  // One column of one row, as text.
  std::string Column(int64_t id, const std::string& column);

  TempDir dir_;
  std::unique_ptr<run::Session> session_;
  bool answer_ = true;     // what confirmations answer
  QStringList asked_;      // confirmation texts shown
  QStringList told_;       // messages shown
};

// What the screen shows of `base` and of the program's menus, message boxes
// and dialogs above it, each read from its own window and painted at its
// place. Read from the screen (the root window) instead, under Xvfb a Qt
// window that lies wholly inside another comes back black, although the
// window itself holds the right pixels.
QPixmap GrabAsShown(QWidget* base);

// Checks a model with QAbstractItemModelTester for as long as it lives; a
// broken model contract fails the running test.
class ModelCheck {
 public:
  explicit ModelCheck(QAbstractItemModel* model);
  ~ModelCheck();

 private:
  std::unique_ptr<QAbstractItemModelTester> tester_;
};

}  // namespace kestrin::test
