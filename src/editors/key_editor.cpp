/*
 * Implements the middle-rule editor: a GroupTree of key-kind rules beside four pages for keywords,
 * sensitive words, synonyms and the watermark, all showing one KeyRow held in row_. Selecting an
 * item calls LoadRecord, which saves a dirty previous row and shows the new one through ShowRow.
 * showing_ is set during ShowRow so widget change signals do not mark the row edited. Check box,
 * slider and spin box handlers write straight into row_, while memo text reaches row_ only through
 * TakeMemos before a save. A position click, slider release or slider focus loss saves at once; 确定
 * and 应用 clean memos and save.
 */
#include "editors/key_editor.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSlider>
#include <QSplitter>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

#include "editors/group_tree.h"
#include "editors/tree_editor.h"
#include "widgets/memo_edit.h"
#include "widgets/dialogs.h"
#include "pattern/text_codec.h"
#include "publish/image_codecs.h"
#include "storage/database.h"

namespace kestrin::editors {
namespace {

// The size of the preview canvas in pixels; a larger logo is scaled down to fit it.
constexpr int kPreviewWidth = 240;
constexpr int kPreviewHeight = 180;
// This limit also sets logo_file_'s maximum length and BrowseLogo's refusal.
constexpr int kMaxFileName = 200;

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

QLabel* Note(const char* text, QWidget* parent) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setWordWrap(true);
  return l;
}

// A picture in the formats the watermark reads; null when it cannot be read.
QImage ReadLogo(const std::string& path) {
  std::string data, error;
  publish::Raster r;
  if (!publish::ReadPictureFile(path, &data, &error) || !publish::DecodeImage(data, &r, &error)) return {};
  // The QImage only wraps r.rgba's bytes, with 4 bytes per pixel per row. copy() makes a deep copy
  // before r goes out of scope.
  QImage image(r.rgba.data(), r.width, r.height, r.width * 4, QImage::Format_RGBA8888);
  return image.copy();
}

}  // namespace

// ------------------------------------------------------------ pure helpers

QString DecodeWordList(const std::string& bytes) {
  // A UTF-8 byte order mark is stripped and the rest decoded as UTF-8. Otherwise valid UTF-8,
  // which includes plain ASCII, is taken as is, and anything else is treated as GBK.
  std::string_view view(bytes);
  if (view.substr(0, 3) == "\xEF\xBB\xBF") return QString::fromUtf8(view.substr(3));
  if (pattern::IsValidUtf8(view)) return QString::fromUtf8(view);
  return Q(pattern::GbkToUtf8(view));
}

std::string EncodeWordList(const QString& text, bool* utf8) {
  std::string lines;
  QStringList list = text.split(QLatin1Char('\n'));
  // Dropping one trailing empty piece makes "a\nb\n" give two lines, not three. Every line is
  // written with CR LF, and a CR already before the \n is chopped so it is not doubled.
  if (!list.isEmpty() && list.last().isEmpty()) list.removeLast();
  for (QString line : list) {
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    lines += S(line) + "\r\n";
  }
  std::string gbk;
  // GBK is preferred. When any character cannot be converted, UTF-8 with a byte order mark is
  // written and *utf8 is set; the utf8 pointer may be null.
  if (pattern::TryUtf8ToGbk(lines, gbk)) {
    if (utf8) *utf8 = false;
    return gbk;
  }
  if (utf8) *utf8 = true;
  return "\xEF\xBB\xBF" + lines;
}

// "a\nb" has 1 newline and gives 2, "a\nb\n" also gives 2, "\n" gives 1, and an empty text gives
// 0.
int CountLines(const QString& text) {
  if (text.isEmpty()) return 0;
  const int n = static_cast<int>(text.count(QLatin1Char('\n')));
  return text.endsWith(QLatin1Char('\n')) ? n : n + 1;
}

// Positions 1 to 9 read the 3×3 grid row by row, and 5 or any other number centres the logo. For
// W=240, H=180, w=40, h=20, position 8 gives (100, 160).
QPoint LogoPlace(int position, int W, int H, int w, int h) {
  const int cx = (W - w) / 2, cy = (H - h) / 2;
  switch (position) {
    case 1: return {0, 0};
    case 2: return {cx, 0};
    case 3: return {W - w, 0};
    case 4: return {0, cy};
    case 6: return {W - w, cy};
    case 7: return {0, H - h};
    case 8: return {cx, H - h};
    case 9: return {W - w, H - h};
    default: return {cx, cy};
  }
}

// ----------------------------------------------------------------- the window

KeyEditor::KeyEditor(storage::Database& db, int& remembered, QWidget* parent) : QDialog(parent), db_(db) {
  setWindowTitle(QStringLiteral("中间配置"));
  setObjectName(QStringLiteral("TFrm_pz_mg"));
  resize(920, 620);

  // The remembered index is passed through to the tree, which reads and updates it.
  tree_ = new GroupTree(db, storage::TreeKind::kKey, remembered, this);
  tree_->setObjectName(QStringLiteral("T_key"));

  const widgets::EditorFrame frame = LayOutTreeEditor(
      this, tree_, widgets::TreeColumn(this, tree_), {230, 680}, QStringLiteral("规则名称"), QStringLiteral("ruleName"),
      [this](QTabWidget* pages) {
        // ShowRow enables and disables pages_ and fills every widget the page builders create.
        pages_ = pages;
        pages->addTab(widgets::ScrolledPage(BuildKeywordPage(), pages), QStringLiteral("关键词"));
        pages->addTab(widgets::ScrolledPage(BuildSensitivePage(), pages), QStringLiteral("敏感词"));
        pages->addTab(widgets::ScrolledPage(BuildSynonymPage(), pages), QStringLiteral("伪原创"));
        pages->addTab(widgets::ScrolledPage(BuildWatermarkPage(), pages), QStringLiteral("水印设置"));
      },
      QStringLiteral("新建规则"), QStringLiteral("newRule"),
      RecordInHand(row_, has_row_, dirty_, [this](int64_t id) { LoadRecord(id); }, [this] { ShowRow(); }));
  name_ = frame.name;
  ok_ = frame.ok;
  cancel_ = frame.cancel;
  apply_ = frame.apply;
  ok_->setDefault(true);
  connect(ok_, &QPushButton::clicked, this, &KeyEditor::Ok);
  connect(cancel_, &QPushButton::clicked, this, &KeyEditor::Cancel);
  connect(apply_, &QPushButton::clicked, this, &KeyEditor::Apply);

  // Load selects the remembered or first item. If no row was loaded, ShowRow still runs so the
  // pages show empty and disabled.
  tree_->Load();
  if (!has_row_) ShowRow();
}

// ------------------------------------------------------------------- pages

namespace {

widgets::MemoEdit* MakeMemo(QWidget* page, const char* name, const char* hint) {
  auto* memo = new widgets::MemoEdit(page);
  memo->setObjectName(QString::fromLatin1(name));
  memo->setToolTip(QString::fromUtf8(hint));
  return memo;
}

}  // namespace

QWidget* KeyEditor::BuildKeywordPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(Note("仅采集在标题或正文中含有下列关键词字符串的文章，多个请换行", page));
  key_title_ = MakeMemo(page, "key_title", "多个关键词请换行");
  key_content_ = MakeMemo(page, "key_content", "多个关键词字符串请换行");
  layout->addWidget(new QLabel(QStringLiteral("标题关键词:"), page));
  layout->addWidget(key_title_, 1);
  layout->addWidget(new QLabel(QStringLiteral("正文关键词:"), page));
  layout->addWidget(key_content_, 1);
  layout->addWidget(Note("关键词中不能使用标记符号，多个关键词请换行；", page));
  return page;
}

QWidget* KeyEditor::BuildSensitivePage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  mg_title_ = MakeMemo(page, "mg_title", "多个敏感词请换行");
  mg_content_ = MakeMemo(page, "mg_content", "多个敏感词请换行");
  layout->addWidget(Note("不采集标题含有下列敏感词的文章", page));
  layout->addWidget(new QLabel(QStringLiteral("标题敏感词:"), page));
  layout->addWidget(mg_title_, 1);
  layout->addWidget(Note("不采集内容含有下列敏感词的文章", page));
  layout->addWidget(new QLabel(QStringLiteral("正文敏感词:"), page));
  layout->addWidget(mg_content_, 1);
  layout->addWidget(Note("敏感词中不能使用标记符号，多个敏感词请换行；标题含有敏感词的文章不采集，"
                         "正文含有敏感词的文章不发布。",
                         page));
  // The keyword memos are created in BuildKeywordPage, so this loop needs that page built first,
  // as the constructor's tab order does. Each memo is cleaned when it emits left.
  for (widgets::MemoEdit* memo : {key_title_, key_content_, mg_title_, mg_content_}) {
    connect(memo, &QPlainTextEdit::textChanged, this, [this] {
      Edited();
      UpdateCount();
    });
    connect(memo, &widgets::MemoEdit::left, this, [this, memo] { CleanMemo(memo); });
  }
  return page;
}

QWidget* KeyEditor::BuildSynonymPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(Note("对数据进行同义词或近义词替换，多个词条请换行，词条格式： 旧词=新词", page));
  QLabel* scope = Note("替换只作用于采集配置-数据项中勾选了“进行伪原创”的数据项；"
                       "没有勾选的数据项（包括正文）保持原样。", page);
  scope->setObjectName(QStringLiteral("synScope"));
  layout->addWidget(scope);
  auto* head = new QHBoxLayout;
  head->addWidget(new QLabel(QStringLiteral("替换词表:"), page));
  head->addStretch();
  auto* import = new QPushButton(QStringLiteral("导入词库"), page);
  import->setObjectName(QStringLiteral("importWords"));
  auto* export_ = new QPushButton(QStringLiteral("导出词库"), page);
  export_->setObjectName(QStringLiteral("exportWords"));
  for (QPushButton* b : {import, export_}) {
    b->setAutoDefault(false);
    head->addWidget(b);
  }
  layout->addLayout(head);
  synword_ = MakeMemo(page, "Synword", "多个词条请换行");
  layout->addWidget(synword_, 1);
  count_ = new QLabel(page);
  count_->setObjectName(QStringLiteral("synCount"));
  layout->addWidget(count_);
  // The synonym memo marks the row edited and recounts its entries, but it is not cleaned when it
  // loses focus.
  connect(synword_, &QPlainTextEdit::textChanged, this, [this] {
    Edited();
    UpdateCount();
  });
  connect(import, &QPushButton::clicked, this, &KeyEditor::ImportWords);
  connect(export_, &QPushButton::clicked, this, &KeyEditor::ExportWords);
  return page;
}

QWidget* KeyEditor::BuildWatermarkPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  imgmark_ = new QCheckBox(QStringLiteral("启用图片水印"), page);
  imgmark_->setObjectName(QStringLiteral("imgmark"));
  layout->addWidget(imgmark_);
  connect(imgmark_, &QCheckBox::toggled, this, [this](bool on) {
    // ShowRow's setChecked also fires toggled; showing_ keeps that from writing row_ or marking it
    // edited.
    if (showing_) return;
    row_.imgmark = on;
    Edited();
  });

  auto* file_row = new QHBoxLayout;
  logo_file_ = new QLineEdit(page);
  logo_file_->setObjectName(QStringLiteral("imgmarkfilename"));
  logo_file_->setReadOnly(true);  // typing is ignored; "浏览.." fills it
  logo_file_->setMaxLength(kMaxFileName);
  auto* browse = new QPushButton(QStringLiteral("浏览.."), page);
  browse->setObjectName(QStringLiteral("browseLogo"));
  browse->setAutoDefault(false);
  file_row->addWidget(new QLabel(QStringLiteral("水印标志图片"), page));
  file_row->addWidget(logo_file_, 1);
  file_row->addWidget(browse);
  layout->addLayout(file_row);
  connect(browse, &QPushButton::clicked, this, &KeyEditor::BrowseLogo);

  auto* middle = new QHBoxLayout;
  auto* places = new QGroupBox(QStringLiteral("水印图片标志显示位置"), page);
  auto* grid = new QGridLayout(places);
  imgwz_ = new QButtonGroup(page);
  const char* const names[] = {"左上", "正上", "右上", "左中", "正中", "右中", "左下", "正下", "右下"};
  for (int i = 0; i < 9; ++i) {
    auto* b = new QRadioButton(QString::fromUtf8(names[i]), places);
    b->setObjectName(QStringLiteral("imgwz%1").arg(i + 1));
    // The button ids 1 to 9 are the imgwz values that LogoPlace reads, from 左上 (1) to 右下 (9).
    imgwz_->addButton(b, i + 1);
    grid->addWidget(b, i / 3, i % 3);
  }
  connect(imgwz_, &QButtonGroup::idClicked, this, [this](int id) {
    if (!has_row_) return;
    row_.imgwz = id;
    DrawPreview();
    // The position is saved at once with the whole row, so memo text is taken in first.
    TakeMemos();
    SaveRecord();  // a position is stored at once, with the row's other changes
  });
  middle->addWidget(places);

  auto* shown = new QGroupBox(QStringLiteral("图片预览"), page);
  auto* shown_layout = new QVBoxLayout(shown);
  preview_ = new QLabel(shown);
  preview_->setObjectName(QStringLiteral("preview"));
  preview_->setFixedSize(kPreviewWidth, kPreviewHeight);
  preview_->setFrameShape(QFrame::StyledPanel);
  shown_layout->addWidget(preview_);
  middle->addWidget(shown);
  middle->addStretch();
  layout->addLayout(middle);

  auto* alpha_row = new QHBoxLayout;
  alpha_ = new QSlider(Qt::Horizontal, page);
  alpha_->setObjectName(QStringLiteral("imgalpha"));
  alpha_->setRange(0, 255);
  // The filter lets eventFilter save the row when the slider loses focus.
  alpha_->installEventFilter(this);
  alpha_row->addWidget(new QLabel(QStringLiteral("透明度"), page));
  alpha_row->addWidget(new QLabel(QStringLiteral("100"), page));
  alpha_row->addWidget(alpha_, 1);
  alpha_row->addWidget(new QLabel(QStringLiteral("0"), page));
  layout->addLayout(alpha_row);
  connect(alpha_, &QSlider::valueChanged, this, [this](int v) {
    // ShowRow's setValue also fires this; showing_ keeps the shown value from counting as an edit.
    if (showing_) return;
    row_.imgalpha = v;
    DrawPreview();
    Edited();
  });
  connect(alpha_, &QSlider::sliderReleased, this, [this] {
    if (!has_row_) return;
    TakeMemos();
    SaveRecord();
  });

  auto* sizes = new QGroupBox(QStringLiteral("加水印图片最小尺寸设定:"), page);
  auto* sizes_row = new QHBoxLayout(sizes);
  // Builds one ratio box bound to a KeyRow double through a pointer to member; values run from 1
  // to 100 in steps of 0.1.
  auto ratio = [this, sizes, sizes_row](QDoubleSpinBox*& box, const char* name, const char* caption,
                                        double storage::KeyRow::*column) {
    box = new QDoubleSpinBox(sizes);
    box->setObjectName(QString::fromLatin1(name));
    box->setDecimals(1);
    box->setRange(1, 100);
    box->setSingleStep(0.1);
    sizes_row->addWidget(new QLabel(QString::fromUtf8(caption), sizes));
    sizes_row->addWidget(box);
    connect(box, &QDoubleSpinBox::valueChanged, this, [this, column](double v) {
      if (showing_) return;
      // Writes through the member pointer, for example into row_.logow for the "logow" box.
      row_.*column = v;
      Edited();
    });
  };
  ratio(logow_, "logow", "与标志的宽度比:", &storage::KeyRow::logow);
  ratio(logoh_, "logoh", "与标志的高度比:", &storage::KeyRow::logoh);
  sizes_row->addStretch();
  layout->addWidget(sizes);
  layout->addWidget(Note("只有在采集配置中启用下载功能时，启用水印功能才有效；建议使用GIF和PNG格式的图片作为水印标志；", page));
  layout->addStretch();
  return page;
}

// ------------------------------------------------------------ the row shown

void KeyEditor::LoadRecord(int64_t id) {
  // Selecting the row already shown does nothing, so unsaved memo text is kept.
  if (has_row_ && row_.id == id) return;
  if (has_row_ && dirty_) {
    TakeMemos();
    // The result of this save does not stop the switch to the new row.
    SaveRecord();
  }
  storage::KeyRow row;
  // When the read fails, the previous row stays shown and has_row_ is unchanged.
  if (!storage::ReadKeyRow(db_, id, row)) return;
  row_ = row;
  has_row_ = true;
  dirty_ = false;
  ShowRow();
}

void KeyEditor::ShowRow() {
  showing_ = true;
  const storage::KeyRow& r = row_;
  pages_->setEnabled(has_row_);
  name_->setText(has_row_ ? Q(r.name) : QString());
  key_title_->setPlainText(Q(r.key_title));
  key_content_->setPlainText(Q(r.key_content));
  mg_title_->setPlainText(Q(r.mg_title));
  mg_content_->setPlainText(Q(r.mg_content));
  synword_->setPlainText(Q(r.Synword));
  imgmark_->setChecked(r.imgmark);
  logo_file_->setText(Q(r.imgmarkfilename));
  // A stored position outside 1 to 9 is shown as 5, the centre; row_ itself keeps the stored
  // value.
  const int place = r.imgwz >= 1 && r.imgwz <= 9 ? r.imgwz : 5;
  imgwz_->button(place)->setChecked(true);
  // The slider only holds 0 to 255, so the stored opacity is clamped for display.
  alpha_->setValue(std::clamp(r.imgalpha, 0, 255));
  logow_->setValue(r.logow);
  logoh_->setValue(r.logoh);
  LoadLogo();
  UpdateCount();
  showing_ = false;
}

// Memo text enters row_ only here, while the other fields are already kept in row_ by their
// handlers. Every save path calls this first.
void KeyEditor::TakeMemos() {
  row_.key_title = S(key_title_->toPlainText());
  row_.key_content = S(key_content_->toPlainText());
  row_.mg_title = S(mg_title_->toPlainText());
  row_.mg_content = S(mg_content_->toPlainText());
  row_.Synword = S(synword_->toPlainText());
}

void KeyEditor::CleanMemo(widgets::MemoEdit* memo) {
  if (showing_ || !has_row_) return;
  const QString text = memo->toPlainText();
  // The text comes back from storage::CleanLines with CR LF turned into LF for the memo. It is set
  // only when it differs, so an unchanged memo emits no textChanged.
  const QString clean = Q(storage::CleanLines(S(text))).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  if (clean != text) memo->setPlainText(clean);
}

void KeyEditor::Edited() {
  if (showing_) return;
  dirty_ = true;
  apply_->setEnabled(true);
}

// blockCount counts a trailing empty block: "a\nb\n" has 3 blocks with an empty last one, giving 2
// entries. An empty document has one empty block, giving 0.
void KeyEditor::UpdateCount() {
  // The document counts its lines without copying a long list.
  const QTextDocument* doc = synword_->document();
  int n = doc->blockCount();
  if (doc->lastBlock().text().isEmpty()) --n;
  count_->setText(QStringLiteral("当前共有 ") + QString::number(n) + QStringLiteral(" 个词条"));
}

bool KeyEditor::SaveRecord() {
  // With no row there is nothing to write, which counts as success. dirty_ is cleared only after a
  // successful write.
  if (!has_row_) return true;
  if (!storage::WriteKeyRow(db_, row_)) {
    widgets::Inform(this, QStringLiteral("中间规则保存失败：") + Q(storage::DescribeFailure(db_.error_code(), db_.error())));
    return false;
  }
  dirty_ = false;
  return true;
}

void KeyEditor::Ok() {
  if (has_row_) {
    // The keyword-title and both sensitive-word memos are cleaned before the row is taken and
    // saved.
    for (widgets::MemoEdit* memo : {key_title_, mg_title_, mg_content_}) CleanMemo(memo);
    TakeMemos();
    // A failed save keeps the dialog open with the edits in place.
    if (!SaveRecord()) return;
  }
  accept();
}

void KeyEditor::Apply() {
  if (has_row_) {
    for (widgets::MemoEdit* memo : {key_title_, mg_title_, mg_content_}) CleanMemo(memo);
    TakeMemos();
    if (!SaveRecord()) return;
  }
  apply_->setEnabled(false);
}

void KeyEditor::Cancel() { reject(); }

void KeyEditor::reject() {
  // Clears dirty_ before closing. QDialog routes Esc and the close box through reject too, so
  // every way out without 确定 passes here.
  dirty_ = false;
  QDialog::reject();
}

bool KeyEditor::eventFilter(QObject* watched, QEvent* event) {
  // Focus leaving the slider with the row dirty saves the row, memo text included.
  if (watched == alpha_ && event->type() == QEvent::FocusOut && has_row_ && dirty_) {
    row_.imgalpha = alpha_->value();
    TakeMemos();
    SaveRecord();
  }
  return QDialog::eventFilter(watched, event);
}

// ------------------------------------------------------------- word lists

QString KeyEditor::PickFile(const QString& caption, bool save, const QString& proposed) {
  // When the pick_file hook is set it replaces both file dialogs. The open dialog ignores the
  // proposed name.
  if (pick_file) return pick_file(caption, save, proposed);
  return save ? QFileDialog::getSaveFileName(this, caption, proposed)
              : QFileDialog::getOpenFileName(this, caption);
}

void KeyEditor::ImportWords() {
  if (!has_row_) return;
  const QString path = PickFile(QStringLiteral("导入词库"), false, {});
  // A cancelled dialog or a path that does not exist returns without a message.
  if (path.isEmpty() || !QFileInfo::exists(path)) return;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    widgets::Inform(this, QStringLiteral("无法读取文件：") + path);
    return;
  }
  const QByteArray bytes = file.readAll();
  QString text = DecodeWordList(bytes.toStdString());
  // CR LF and lone CR become LF, and one trailing newline is dropped so the memo does not end on
  // an empty line. setPlainText then fires textChanged, which marks the row edited and recounts.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
  synword_->setPlainText(text);
}

void KeyEditor::ExportWords() {
  if (!has_row_) return;
  const QString path = PickFile(QStringLiteral("导出词库"), true, QStringLiteral("伪原创词表.txt"));
  if (path.isEmpty()) return;
  bool utf8 = false;
  const std::string bytes = EncodeWordList(synword_->toPlainText(), &utf8);
  QFile file(path);
  // A short write is treated like a failure to open.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())) {
    widgets::Inform(this, QStringLiteral("无法写入文件：") + path);
    return;
  }
  file.close();
  if (utf8)
    widgets::Inform(this, QStringLiteral("词表中有GBK编码无法表示的字符，已按UTF-8编码保存：") + path);
}

// --------------------------------------------------------------- watermark

void KeyEditor::BrowseLogo() {
  if (!has_row_) return;
  const QString path = PickFile(QStringLiteral("水印标志图片"), false, {});
  if (path.isEmpty()) return;
  // The absolute path is stored, and its length is checked against the 200-character limit.
  const QString full = QFileInfo(path).absoluteFilePath();
  if (full.size() > kMaxFileName) {
    widgets::Inform(this, QStringLiteral("文件名不能超过200个字符：") + full);
    return;
  }
  row_.imgmarkfilename = S(full);
  logo_file_->setText(full);
  // A newly chosen logo starts at full opacity, 255.
  alpha_->setValue(255);
  row_.imgalpha = 255;
  LoadLogo();
  Edited();
}

void KeyEditor::LoadLogo() {
  // An empty file name or an unreadable picture both leave logo_ null, which clears the preview.
  logo_ = row_.imgmarkfilename.empty() ? QImage() : ReadLogo(row_.imgmarkfilename);
  DrawPreview();
}

void KeyEditor::DrawPreview() {
  if (logo_.isNull()) {
    preview_image_ = QImage();
    preview_->clear();
    return;
  }
  // A plain sample picture with the logo where the position puts it, at the
  // chosen opacity. A logo larger than the sample is shown scaled down.
  QImage canvas(kPreviewWidth, kPreviewHeight, QImage::Format_ARGB32);
  // The canvas is light grey with grid lines every 20 pixels.
  canvas.fill(QColor(0xe8, 0xe8, 0xe8));
  QPainter p(&canvas);
  p.setPen(QColor(0xc8, 0xc8, 0xc8));
  for (int x = 0; x < kPreviewWidth; x += 20) p.drawLine(x, 0, x, kPreviewHeight);
  for (int y = 0; y < kPreviewHeight; y += 20) p.drawLine(0, y, kPreviewWidth, y);
  QImage logo = logo_;
  // The logo is scaled to fit 240×180 keeping its aspect ratio, so 480×120 becomes 240×60. A
  // smaller logo keeps its size.
  if (logo.width() > kPreviewWidth || logo.height() > kPreviewHeight)
    logo = logo.scaled(kPreviewWidth, kPreviewHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  const int place = row_.imgwz >= 1 && row_.imgwz <= 9 ? row_.imgwz : 5;
  // The opacity is imgalpha/255, so 128 draws the logo at about half strength.
  p.setOpacity(std::clamp(row_.imgalpha, 0, 255) / 255.0);
  p.drawImage(LogoPlace(place, kPreviewWidth, kPreviewHeight, logo.width(), logo.height()), logo);
  p.end();
  // preview_image_ keeps the same canvas that the label shows.
  preview_image_ = canvas;
  preview_->setPixmap(QPixmap::fromImage(canvas));
}

}  // namespace kestrin::editors
