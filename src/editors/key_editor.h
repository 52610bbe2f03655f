// The middle rule editor: the tree of middle rules on the left; on the right
// four pages over the columns of the chosen rule_key row: keywords,
// sensitive words, the synonym list (with word list import and export) and
// the picture watermark with its preview.
#pragma once

#include <QDialog>
#include <QImage>

#include <cstdint>
#include <functional>
#include <string>

#include "storage/rule_save.h"

class QButtonGroup;
class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QTabWidget;

namespace kestrin::storage {
class Database;
}

namespace kestrin::widgets {
class MemoEdit;
}

namespace kestrin::editors {

class GroupTree;

// A word list file's text: UTF-8 when the bytes are UTF-8 (a byte order mark
// is dropped), GBK otherwise.
QString DecodeWordList(const std::string& bytes);
// The file bytes of a word list: every line ended by CR LF, in GBK; in UTF-8
// with a byte order mark when some character has no GBK form (*utf8 set).
std::string EncodeWordList(const QString& text, bool* utf8 = nullptr);
// Lines of a memo's text as a list counts them (a last empty line is not
// counted).
int CountLines(const QString& text);
// Where a logo of w×h goes on a W×H picture for positions 1 to 9 (any other
// number: the middle).
QPoint LogoPlace(int position, int W, int H, int w, int h);

class KeyEditor : public QDialog {
  Q_OBJECT
 public:
  KeyEditor(storage::Database& db, int& remembered, QWidget* parent = nullptr);

  GroupTree* tree() const { return tree_; }
  int64_t current_id() const { return has_row_ ? row_.id : 0; }
  const storage::KeyRow& row() const { return row_; }
  // The preview as drawn (null when there is no picture).
  QImage preview() const { return preview_image_; }

  // Asks for a file (save: a save dialog proposing `proposed`); empty when
  // cancelled. Tests replace it.
  std::function<QString(const QString& caption, bool save, const QString& proposed)> pick_file;

  void Ok();
  void Apply();
  void Cancel();
  void ImportWords();
  void ExportWords();
  void BrowseLogo();

 protected:
  void reject() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* BuildKeywordPage();
  QWidget* BuildSensitivePage();
  QWidget* BuildSynonymPage();
  QWidget* BuildWatermarkPage();
  void LoadRecord(int64_t id);
  void ShowRow();
  void TakeMemos();
  void CleanMemo(widgets::MemoEdit* memo);
  bool SaveRecord();
  void Edited();
  void UpdateCount();
  void LoadLogo();
  void DrawPreview();
  QString PickFile(const QString& caption, bool save, const QString& proposed);

  storage::Database& db_;
  storage::KeyRow row_;
  bool has_row_ = false;
  bool dirty_ = false;
  bool showing_ = false;

  GroupTree* tree_ = nullptr;
  QLabel* name_ = nullptr;
  QTabWidget* pages_ = nullptr;
  widgets::MemoEdit *key_title_ = nullptr, *key_content_ = nullptr, *mg_title_ = nullptr, *mg_content_ = nullptr;
  widgets::MemoEdit* synword_ = nullptr;
  QLabel* count_ = nullptr;
  QCheckBox* imgmark_ = nullptr;
  QLineEdit* logo_file_ = nullptr;
  QButtonGroup* imgwz_ = nullptr;
  QSlider* alpha_ = nullptr;
  QDoubleSpinBox *logow_ = nullptr, *logoh_ = nullptr;
  QLabel* preview_ = nullptr;
  QImage logo_;
  QImage preview_image_;
  QPushButton *ok_ = nullptr, *cancel_ = nullptr, *apply_ = nullptr;
};

}  // namespace kestrin::editors
