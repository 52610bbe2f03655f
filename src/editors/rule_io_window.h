// The import/export window: a rule (or a tidy group) as rule text in a large
// edit box, saved to or read from a GBK file, or read back into the database.
// One window class for eight modes: odd modes export, even modes import.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>

#include "storage/rule_text.h"

class QAction;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace kestrin::storage {
class Database;
}

namespace kestrin::editors {

enum class IoMode {
  kTidyExport = 1,
  kTidyImport = 2,
  kCjExport = 3,
  kCjImport = 4,
  kKeyExport = 5,
  kKeyImport = 6,
  kPostExport = 7,
  kPostImport = 8,
};

// The export or import mode of a rule kind.
IoMode RuleIoMode(storage::RuleKind kind, bool import);

class RuleIoWindow : public QDialog {
  Q_OBJECT
 public:
  explicit RuleIoWindow(IoMode mode, QWidget* parent = nullptr);

  IoMode mode() const { return mode_; }
  bool importing() const { return static_cast<int>(mode_) % 2 == 0; }

  // Export of rule `id`: the text goes into the edit box. A publish rule
  // gets the option to carry its passwords and accounts (off at start).
  // False with the message shown when the rule cannot be written as text.
  bool SetRuleExport(storage::Database& db, int64_t id);
  // Export of a ready text (a tidy group).
  void SetText(const QString& text);

  // Import target of the rule modes: group `g_id` of `db`. `imported` is
  // told the new rule's id and name before the window closes.
  void SetRuleImport(storage::Database& db, int64_t g_id,
                     std::function<void(int64_t id, const QString& name)> imported);
  // Import handler of the tidy group mode: takes the edit box's text, true
  // when the group was added (the window then closes).
  void SetTidyImport(std::function<bool(const QString& text)> handler);

  // The button: closes (export) or imports. Import: nothing happens on an
  // empty box; a text the reader refuses shows its message and changes
  // nothing; the window stays open until an import succeeds.
  void DoButton();

  // "保存为..." and "打开..." without their file dialogs.
  bool SaveTo(const QString& path);
  bool LoadFrom(const QString& path);
  // "未命名" + kind name + ".txt".
  QString ProposedFileName() const;

  QPlainTextEdit* content() const { return content_; }
  QPushButton* button() const { return button_; }
  QLabel* header() const { return header_; }
  QCheckBox* secrets() const { return secrets_; }
  QAction* open_action() const { return open_; }
  QAction* save_action() const { return save_; }

 private:
  void RefreshExport();
  void AskOpen();
  void AskSave();

  IoMode mode_;
  QLabel* header_ = nullptr;
  QPlainTextEdit* content_ = nullptr;
  QPushButton* button_ = nullptr;
  QCheckBox* secrets_ = nullptr;
  QAction* open_ = nullptr;
  QAction* save_ = nullptr;

  storage::Database* db_ = nullptr;
  int64_t id_ = 0;    // export: the rule
  int64_t g_id_ = 0;  // import: the target group
  std::function<void(int64_t, const QString&)> imported_;
  std::function<bool(const QString&)> tidy_import_;
};

// The header caption of a mode.
QString IoModeCaption(IoMode mode);

}  // namespace kestrin::editors
