// The window of one rule kind (collection, middle or publish rules): the
// kind's group tree with its commands. The item editors that fill the right
// side are not part of this version; the right side says so and shows which
// rule is selected.
#pragma once

#include <QDialog>

#include "editors/rule_tester.h"

#include "storage/tree_store.h"

class QLabel;
class QPushButton;

namespace kestrin::storage {
class Database;
}

namespace kestrin::editors {

class GroupTree;

class RuleTreeWindow : public QDialog {
  Q_OBJECT
 public:
  // kind: kCj, kKey or kPost. remembered: the kind's remembered position.
  RuleTreeWindow(storage::Database& db, storage::TreeKind kind, int& remembered,
                 QWidget* parent = nullptr);

  GroupTree* tree() const { return tree_; }
  // Collection rules: the "测试工具" button opens the rule tester, whose
  // source dialog fetches pages with `fetch`.
  void SetTesterFetch(TestSourceFetch fetch) { tester_fetch_ = std::move(fetch); }
  // The text a double click on a rule shows.
  QString EditorLaterText() const;

 private:
  void ShowSelected(qint64 id);

  storage::Database& db_;
  storage::TreeKind kind_;
  GroupTree* tree_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* group_ = nullptr;
  TestSourceFetch tester_fetch_;
};

// Window caption of a kind: "采集配置", "中间配置", "发布配置", "方案设定".
QString KindCaption(storage::TreeKind kind);

}  // namespace kestrin::editors
