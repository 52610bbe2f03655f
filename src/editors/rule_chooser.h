// A drop-down that shows the rules of one kind under their groups and holds
// the chosen rule's id (0: none).
#pragma once

#include <QWidget>

#include <cstdint>
#include <vector>

#include "storage/tree_store.h"

class QLineEdit;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace kestrin::editors {

class RuleChooser : public QWidget {
  Q_OBJECT
 public:
  explicit RuleChooser(QWidget* parent = nullptr);

  // Groups in the order of the rows; a group node starts wherever the group
  // id changes. Groups without rules never appear.
  void SetRows(const std::vector<storage::ChooserRow>& rows);
  // Shows the rule (empty for 0 or an id no longer listed); no signal.
  void SetValue(int64_t id);
  int64_t value() const { return value_; }
  QString text() const;

  // What the user does: opens the list, or picks a rule in it (the list
  // closes and chosen() follows).
  void ShowPopup();
  bool Choose(int64_t id);
  QTreeWidget* popup() const { return popup_; }

 signals:
  void chosen(qint64 id);

 private:
  QTreeWidgetItem* RuleNode(int64_t id) const;

  QLineEdit* edit_ = nullptr;
  QToolButton* button_ = nullptr;
  QTreeWidget* popup_ = nullptr;
  int64_t value_ = 0;
};

}  // namespace kestrin::editors
