// The settings editor ("基本设置"): edits the one row of base. "确定" saves,
// reloads the settings record and updates the start-with-the-session entry;
// closing any other way discards the edits. Either way the record is
// reloaded from the table.
#pragma once

#include <QDialog>

#include <string>

#include "storage/base_row.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QLabel;
class QPlainTextEdit;
class QRadioButton;
class QScrollArea;

namespace kestrin::storage {
struct TRDATABASE;
class Database;
}

namespace kestrin::gui {

// The user agent offered by "获取本机UserAgent" when no browser engine is
// built into the program.
inline constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

class SettingsEditor : public QDialog {
  Q_OBJECT
 public:
  // autostart_path and executable: where the autostart entry goes and what it
  // starts (tests point them into a temporary folder); data_dir: the data
  // folder the entry's start opens (the one this program uses).
  SettingsEditor(storage::Database& db, storage::TRDATABASE& settings, std::string autostart_path,
                 std::string executable, std::string data_dir, QWidget* parent = nullptr);

  // "确定": save, reload, update the autostart entry, close. False (and the
  // window stays open) when the row could not be saved.
  bool Save();
  // "获取本机UserAgent".
  void FetchUserAgent();
  // The 数据库 group names the database this run uses (masked); given_on_start:
  // --db or KESTRIN_DB named it, which wins over the remembered choice.
  void ShowDatabaseInUse(const std::string& shown, bool given_on_start);

  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Load();
  storage::BaseRow FromControls() const;
  bool WriteRow();
  void UpdateProxyFields();
  // The remembered database choice (the data folder's database.conf).
  void LoadDatabaseChoice();
  // Checks and remembers the 数据库 choice when it changed; false (and
  // nothing saved) when the connection string is refused.
  bool CheckDatabaseChoice(std::string* server);
  bool SaveDatabaseChoice(const std::string& server);

  storage::Database& db_;
  storage::TRDATABASE& settings_;
  std::string autostart_path_, executable_, data_dir_;
  storage::BaseRow row_;
  QCheckBox *loginrun_, *auto_, *mini_, *autoupdate_;
  QLineEdit *delaytime_, *readtimeout_, *trymax_;
  QLineEdit *transfertimeout_, *downloadtimeout_, *minspeed_, *minspeedafter_;
  QLineEdit* downloadmax_;
  QLineEdit* workers_;
  QLineEdit* hostlimit_;
  QLineEdit* renderrecycle_;
  QLineEdit* renderpool_;
  QRadioButton *db_local_, *db_server_;
  QLineEdit* db_name_;
  QLabel* db_in_use_;
  std::string remembered_server_;  // as the editor found it
  QComboBox* proxy_;
  QScrollArea* scroll_ = nullptr;
  bool sized_ = false;
  QLineEdit *proxyurl_, *proxyport_, *proxyuser_, *proxypwd_;
  QPlainTextEdit *trojan_, *useragent_, *transrule_, *transrule2_, *transruleyd_;
  QLineEdit *libreurl_, *librekey_, *librepiece_;
};

}  // namespace kestrin::gui
