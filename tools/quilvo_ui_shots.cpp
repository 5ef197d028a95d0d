// Screenshots of the menu-bar chrome, light and dark: the status item with
// and without the microphone badge, the open panel in its window, and the
// on-screen indicator, each drawn offscreen from a state document.
//
//   QT_QPA_PLATFORM=offscreen build/default/tools/quilvo_ui_shots OUT_DIR [STATE.json]
//
// Without a state document it uses the engine's stored demo-world document.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLinearGradient>
#include <QPainter>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "chrome/controller.hpp"
#include "chrome/indicator.hpp"
#include "chrome/key_tap.hpp"
#include "chrome/panel_window.hpp"
#include "chrome/status_item.hpp"
#include "look/appearance.hpp"
#include "model/store.hpp"

namespace {

using nlohmann::json;
using namespace quilvo_ui;

// Runs the event loop five times so that queued layout, show and paint work from the last apply
// has landed before a grab is taken.
void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// A desktop-like backdrop, so a translucent window's edges show.
QPixmap on_backdrop(const QPixmap& shot, bool dark, int margin) {
  // Sizes are worked in logical pixels and the canvas is then scaled by the shot's ratio: a 100x30
  // logical shot at ratio 2 with margin 8 gives a 116x46 logical canvas, stored as 232x92 device
  // pixels.
  const qreal dpr = shot.devicePixelRatio();
  const QSize logical = (QSizeF(shot.size()) / dpr).toSize();
  QPixmap out((QSizeF(logical + QSize(2 * margin, 2 * margin)) * dpr).toSize());
  out.setDevicePixelRatio(dpr);
  QPainter p(&out);
  QLinearGradient g(0, 0, logical.width() + 2 * margin, logical.height() + 2 * margin);
  g.setColorAt(0, dark ? QColor(0x1B, 0x26, 0x3B) : QColor(0xA8, 0xC8, 0xE8));
  g.setColorAt(1, dark ? QColor(0x3A, 0x1F, 0x44) : QColor(0xE8, 0xD0, 0xE0));
  p.fillRect(QRect(QPoint(0, 0), logical + QSize(2 * margin, 2 * margin)), g);
  p.drawPixmap(margin, margin, shot);
  return out;
}

// A failed write is reported and returned as false rather than ending the run, so the remaining
// shots are still attempted; each written path goes to stdout.
bool save(const QPixmap& pm, const QString& dir, const QString& name) {
  const QString path = QDir(dir).filePath(name);
  if (!pm.save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // These variables are set before QApplication is built, because the platform and scale factor
  // are read when it starts; values the caller already set are kept, but the status-item kind is
  // always forced to the strip.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QUILVO_STATUS_ITEM", "strip");
  // Drawn at twice the size, so the pictures are sharp.
  if (qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR")) qputenv("QT_SCALE_FACTOR", "2");
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: quilvo_ui_shots OUT_DIR [STATE.json]\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  QFile in(argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral(QUILVO_DEMO_DOC));
  if (!in.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", qPrintable(in.fileName()));
    return 1;
  }
  // Parsing without exceptions yields a discarded value on bad input, so both bad JSON and a
  // non-object document end with exit code 1.
  json doc = json::parse(in.readAll().toStdString(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    std::fprintf(stderr, "not a JSON object: %s\n", qPrintable(in.fileName()));
    return 1;
  }

  Store store;
  IndicatorController indicator;
  KeyTap tap;
  Controller controller(store);
  // Animations are switched off so that a grab after settle() shows the applied state.
  controller.setAnimationsEnabled(false);
  controller.setIndicator(&indicator);
  controller.setKeyTap(&tap);
  controller.setup();
  // The strip kind was forced through the environment above; if the controller made another kind,
  // there is nothing to grab and the tool fails.
  auto* strip = dynamic_cast<StripStatusItem*>(controller.item());
  if (!strip) return 1;

  bool ok = true;
  // Pre-incremented before each indicator write, so light uses 1001 and 1002 and dark uses 1003
  // and 1004, giving every indicator state a new seq.
  std::uint64_t seq = 1000;
  for (const char* mode : {"light", "dark"}) {
    const bool dark = std::string(mode) == "dark";
    const QString m = QString::fromLatin1(mode);
    // The strip is the desktop's bar: it follows the desktop, not our setting.
    AppearanceManager::shared().setDesktopDark(dark);
    doc["appearance"] = mode;
    doc["settings"]["appearance"] = mode;
    doc["settings"]["showIndicator"] = true;
    doc["indicator"] = {{"seq", ++seq},
                        {"deviceName", doc["master"]["deviceName"]},
                        {"caption", "Soft volume"},
                        {"fraction", 0.625},
                        {"muted", false}};
    // Mic unmuted then muted gives, for light, status-light.png and then
    // status-light-mic-muted.png.
    for (const bool mic : {false, true}) {
      doc["mic"]["muted"] = mic;
      controller.apply(doc.dump());
      settle();
      const QPixmap item = strip->window()->grab();
      ok &= save(on_backdrop(item, dark, 8), out,
                 QStringLiteral("status-%1%2.png").arg(m, mic ? QStringLiteral("-mic-muted") : QString()));
    }
    controller.openPanel();
    // The document is applied again after opening, so the panel is drawn from the current state.
    controller.apply(doc.dump());
    settle();
    ok &= save(on_backdrop(controller.panel()->grab(), dark, 24), out, QStringLiteral("panel-%1.png").arg(m));
    controller.closePanel();
    settle();
    // The && short-circuits, so a missing indicator panel marks the run as failed without saving.
    ok &= indicator.panel() && save(on_backdrop(indicator.panel()->grab(), dark, 24), out,
                                    QStringLiteral("indicator-%1.png").arg(m));
    // The muted indicator.
    doc["indicator"]["seq"] = ++seq;
    doc["indicator"]["muted"] = true;
    controller.apply(doc.dump());
    settle();
    ok &= save(on_backdrop(indicator.panel()->grab(), dark, 24), out, QStringLiteral("indicator-%1-muted.png").arg(m));
  }
  // Exit code 0 only when every save succeeded.
  return ok ? 0 : 1;
}
