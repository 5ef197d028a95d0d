// Nothing a view shows is cut off: every text and button of the panel (each
// sample state document, with its lists folded and unfolded) and of every
// settings page lies whole inside its window and inside every widget around
// it, gets the size its content needs, and is hidden by a scroll area only
// where that scroll area has no room for it. Light and dark alike.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLayout>
#include <QScrollArea>
#include <QTemporaryDir>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../support/documents.hpp"
#include "../support/events.hpp"
#include "../support/open_panel.hpp"
#include "../support/qt_test_app.hpp"
#include "chrome/controller.hpp"
#include "chrome/indicator.hpp"
#include "chrome/key_tap.hpp"
#include "chrome/panel_window.hpp"
#include "model/store.hpp"
#include "settings/settings_controller.hpp"
#include "settings/settings_view.hpp"
#include "widgets/widgets.hpp"

namespace {

using nlohmann::json;
using namespace quilvo_ui;

json document(const std::filesystem::path& path, const char* mode) {
  json doc = json::parse(ui_test::read_text(path));
  doc["appearance"] = mode;
  return doc;
}

// A scroll area may hide part of its content only while the content needs
// more height, at the width it is shown at, than the scroll area has.
bool lacksRoom(const QAbstractScrollArea* area) {
  const auto* scroll = qobject_cast<const QScrollArea*>(area);
  const QWidget* content = scroll ? scroll->widget() : nullptr;
  if (!content) return true;
  const int width = scroll->viewport()->width();
  const int needed = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
  return needed > scroll->viewport()->height();
}

QString describe(const QWidget* w) {
  QString name = QString::fromUtf8(w->metaObject()->className());
  if (const auto* t = qobject_cast<const Text*>(w)) name += QStringLiteral(" \"%1\"").arg(t->text());
  if (const auto* b = qobject_cast<const QAbstractButton*>(w); b && !b->text().isEmpty())
    name += QStringLiteral(" \"%1\"").arg(b->text());
  return name;
}

// What is wrong with how `w` is shown in `window`; empty when it is whole.
QString fault(QWidget* w, QWidget* window) {
  if (w->size().isEmpty()) return QStringLiteral("has no room at all");
  const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
  for (QWidget* a = w->parentWidget(); a; a = a->parentWidget()) {
    const QRect around(a == window ? QPoint(0, 0) : a->mapTo(window, QPoint(0, 0)), a->size());
    auto* area = qobject_cast<QAbstractScrollArea*>(a->parentWidget());
    const bool viewport = area && area->viewport() == a;
    if (!around.contains(r)) {
      if (viewport && lacksRoom(area)) break;  // scrolled out of sight, as it must be
      return QStringLiteral("is cut off by %1 (%2,%3 %4x%5 in %6,%7 %8x%9)")
          .arg(viewport ? QStringLiteral("a scroll area with room for it") : describe(a))
          .arg(r.x())
          .arg(r.y())
          .arg(r.width())
          .arg(r.height())
          .arg(around.x())
          .arg(around.y())
          .arg(around.width())
          .arg(around.height());
    }
    if (a == window) break;
  }
  // A one-line text too long for its room is elided by design, not cut.
  if (auto* t = qobject_cast<Text*>(w)) {
    if (t->hasHeightForWidth() && t->height() < t->heightForWidth(t->width()))
      return QStringLiteral("is %1 high for %2 of wrapped text").arg(t->height()).arg(t->heightForWidth(t->width()));
    if (!t->hasHeightForWidth() && t->height() < t->sizeHint().height())
      return QStringLiteral("is %1 high for a line of %2").arg(t->height()).arg(t->sizeHint().height());
  }
  if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    const QSize least = b->minimumSizeHint();
    const int height = b->hasHeightForWidth() ? b->heightForWidth(b->width()) : least.height();
    if (b->width() < least.width() || b->height() < height)
      return QStringLiteral("is %1x%2 for its least %3x%4").arg(b->width()).arg(b->height()).arg(least.width()).arg(height);
  }
  return {};
}

// Every shown text and button of `window` that is not shown whole.
std::vector<std::string> faults(QWidget* window, const std::string& where) {
  // As the user first sees it: after the posted layout requests (scroll
  // areas size their content from them) and one paint of every view.
  for (int i = 0; i < 3; ++i) {
    settleLayouts(window);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
  }
  (void)window->grab();
  std::vector<std::string> out;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(window) || w->isWindow()) continue;
    const auto* t = qobject_cast<Text*>(w);
    if (!(t && !t->text().isEmpty()) && !qobject_cast<QAbstractButton*>(w)) continue;
    const QString f = fault(w, window);
    if (!f.isEmpty()) out.push_back(where + ": " + (describe(w) + QStringLiteral(" ") + f).toStdString());
  }
  return out;
}

TEST(Layout, EveryTextAndButtonIsShownWhole) {
  ui_test::EventLog log;
  std::vector<std::string> found;
  const char* modes[] = {"light", "dark"};
  for (const auto& path : ui_test::sample_documents()) {
    const std::string name = path.filename().string();
    for (const char* mode : modes) {
      const json doc = document(path, mode);
      // The panel as the status item opens it, then with every list unfolded.
      ui_test::OpenPanel open(doc.dump());
      Controller& controller = open.controller;
      Store& store = open.store;
      for (const bool unfolded : {false, true}) {
        store.setShowOutputs(unfolded);
        store.setShowEq(unfolded);
        store.setShowInputs(unfolded);
        controller.resizePanel(false);
        for (auto& f : faults(controller.panel(), "panel " + name + " " + mode + (unfolded ? " unfolded" : "")))
          found.push_back(std::move(f));
      }
      controller.closePanel();

      QTemporaryDir frames;
      SettingsController settings(store, frames.filePath(QStringLiteral("frame.ini")));
      for (const PageInfo& page : settingsPages()) {
        settings.show(QString::fromUtf8(page.id));
        for (auto& f : faults(settings.window(), std::string("settings ") + page.id + " " + name + " " + mode))
          found.push_back(std::move(f));
      }
      settings.window()->close();
    }
  }
  std::string all;
  for (const auto& f : found) all += f + "\n";
  EXPECT_TRUE(found.empty()) << found.size() << " cut off:\n" << all;
}

}  // namespace
