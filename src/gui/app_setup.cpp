/*
 * Sets the application name and version, installs Qt's Chinese translation of its own texts, and
 * makes Chinese (China) the default locale; the three calls are independent of one another and
 * need only the QCoreApplication.
 */
#include "gui/app_setup.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "gui/app_info.h"

namespace kestrin::gui {

void SetApplicationNames() {
  QCoreApplication::setApplicationName(QStringLiteral("kestrin"));
  QCoreApplication::setApplicationVersion(QString::fromUtf8(kVersion));
}

QTranslator* InstallQtTranslation(QCoreApplication& app) {
  auto* translator = new QTranslator(&app);
  if (!translator->load(QStringLiteral("qtbase_zh_CN"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(translator)) {
    // If the file fails to load or to install, the translator is freed and null is returned, so Qt
    // keeps its English texts.
    delete translator;
    return nullptr;
  }
  return translator;
}

void UseChineseLocale() { QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China)); }

}  // namespace kestrin::gui
