/*
 * Test helpers for the window tests, plus two utilities for screen images and model checking. The
 * GuiTest helpers insert rows through the fixture's database and return the new row id, failing
 * the test if the insert fails. GrabAsShown builds one image from the base window and each visible
 * top-level window over it. ModelCheck routes the model tester's warnings through a process-wide
 * message handler, which turns them into test failures.
 */
#include "gui_support.h"

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QtGlobal>

#include <algorithm>

#include "storage/database.h"

namespace kestrin::test {
namespace {
// Set by the first ModelCheck and never reset, so it also marks the handler as installed.
QtMessageHandler previous_handler = nullptr;

void FailOnModelFault(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // Only warnings that contain "FAIL!" become failures; every message still goes on to the
  // previous handler.
  if (type == QtWarningMsg && message.contains(QLatin1String("FAIL!")))
    ADD_FAILURE() << "model check: " << message.toStdString();
  if (previous_handler) previous_handler(type, context, message);
}
}  // namespace

int64_t GuiTest::AddGroup(const std::string& name) {
  auto st = db().Prepare("insert into Glist (G_name, g_type) values (:n, 'plan')");
  st.Bind("n", name);
  EXPECT_TRUE(st.Exec()) << st.error();
  return db().LastInsertId();
}

int64_t GuiTest::AddPlan(int64_t group, const std::string& name, int sn) {
  auto st = db().Prepare("insert into plan (name, g_id, sn) values (:n, :g, :sn)");
  st.Bind("n", name).Bind("g", group).Bind("sn", sn);
  EXPECT_TRUE(st.Exec()) << st.error();
  return db().LastInsertId();
}

int64_t GuiTest::AddArticle(int64_t plan, const std::string& title, bool action, bool post,
                            int err, bool chk, const std::string& posttime) {
  auto st = db().Prepare(
      "insert into list (planid, title, link, actionflag, postflag, errflag, chkflag, posttime) "
      "values (:p, :t, :l, :a, :po, :e, :c, :pt)");
  st.Bind("p", plan).Bind("t", title).Bind("l", "http://127.0.0.1/" + title);
  st.Bind("a", action).Bind("po", post).Bind("e", err).Bind("c", chk).Bind("pt", posttime);
  EXPECT_TRUE(st.Exec()) << st.error();
  return db().LastInsertId();
}

std::string GuiTest::Column(int64_t id, const std::string& column) {
  // The column name is pasted into the SQL text, so it must be a column of list; a missing row
  // reads as "<gone>".
  auto st = db().Prepare("select " + column + " from list where id=:id");
  st.Bind("id", id);
  return st.Step() ? st.Text(0) : std::string("<gone>");
}

QPixmap GrabAsShown(QWidget* base) {
  QScreen* screen = base->screen();
  // A null grab, for example with no screen, falls back to the widget painting itself.
  QPixmap shot = screen ? screen->grabWindow(base->winId()) : QPixmap();
  if (shot.isNull()) shot = base->grab();
  // Dialogs first, popups (menus, drop-down lists) last: as they stack.
  QList<QWidget*> above;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w == base || !w->isVisible() || !w->geometry().intersects(base->geometry())) continue;
    const Qt::WindowType type = w->windowType();
    if (type == Qt::Popup || type == Qt::Dialog || type == Qt::Tool || type == Qt::ToolTip || type == Qt::Window)
      above << w;
  }
  // Stable, so non-popups keep their stacking order and popups move after them.
  std::stable_sort(above.begin(), above.end(), [](QWidget* a, QWidget* b) {
    return a->windowType() != Qt::Popup && b->windowType() == Qt::Popup;
  });
  QPainter painter(&shot);
  for (QWidget* w : above) {
    QPixmap part = screen ? screen->grabWindow(w->winId()) : QPixmap();
    if (part.isNull()) part = w->grab();
    // Offsets are relative to base, e.g. base at (100,100) and a menu at (150,120) paint at
    // (50,20).
    painter.drawPixmap(w->geometry().topLeft() - base->geometry().topLeft(), part);
  }
  return shot;
}

ModelCheck::ModelCheck(QAbstractItemModel* model) {
  if (!previous_handler) previous_handler = qInstallMessageHandler(FailOnModelFault);
  tester_ = std::make_unique<QAbstractItemModelTester>(
      model, QAbstractItemModelTester::FailureReportingMode::Warning);
}

ModelCheck::~ModelCheck() = default;

}  // namespace kestrin::test
