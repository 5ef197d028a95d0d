// Renders the settings window from a state document, for reviewing its look.
//
//   quilvo_settings_preview DOC.json PAGE --out FILE.png [--dark|--light] [--scale N]
//                           [--size WxH]
//   quilvo_settings_preview DOC.json PAGE --show [--dark|--light]
//
// PAGE is a page id: general, devices, calls, equalizer, permissions, about
// (any other text shows the General page, as the window does). --out draws
// the window's content offscreen into a PNG, the whole page column at its
// full height unless --size is given. --show opens the window instead and
// prints every UiEvent it sends, one JSON line each; further state documents,
// one a line on standard input, are applied as they arrive.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QScrollArea>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "bridge/bridge.hpp"
#include "look/appearance.hpp"
#include "model/store.hpp"
#include "panel/widgets.hpp"
#include "settings/settings_controller.hpp"
#include "settings/settings_view.hpp"

namespace {

void on_event(const char* json) {
  std::printf("%s\n", json);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: quilvo_settings_preview DOC.json PAGE (--out FILE.png | --show) [--dark|--light]\n"
               "                               [--scale N] [--size WxH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string doc;
  std::string page;
  std::string out;
  bool show = false;
  bool dark = false;
  double scale = 2;
  int width = 900;
  int height = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--scale" && i + 1 < argc) {
      scale = std::atof(argv[++i]);
    } else if (a == "--size" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) return usage();
    } else if (a == "--show") {
      show = true;
    } else if (a == "--dark") {
      dark = true;
    } else if (a == "--light") {
      dark = false;
    } else if (!a.empty() && a[0] != '-' && doc.empty()) {
      doc = a;
    } else if (!a.empty() && a[0] != '-' && page.empty()) {
      page = a;
    } else {
      return usage();
    }
  }
  if (doc.empty() || page.empty() || (out.empty() == !show) || !(scale > 0 && scale <= 8) || width < 760 ||
      width > 4000 || height < 0 || height > 8000)
    return usage();
  if (!show && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  QApplication app(argc, argv);
  QFile f(QString::fromStdString(doc));
  if (!f.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", doc.c_str());
    return 1;
  }
  const QByteArray bytes = f.read(16 * 1024 * 1024);

  using namespace quilvo_ui;
  // Events go to standard output; the status item the start entry would
  // also set up is not wanted here, so its queued setup is dropped.
  quilvoUiStart(on_event, nullptr);
  QCoreApplication::removePostedEvents(&app, QEvent::MetaCall);

  AppearanceManager::shared().setMode(dark ? QStringLiteral("dark") : QStringLiteral("light"));
  Store store;
  store.apply(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!store.view()) {
    std::fprintf(stderr, "%s: the document did not decode\n", doc.c_str());
    return 1;
  }

  // Frames of the preview are not kept.
  const QString frames = QDir::tempPath() + QStringLiteral("/quilvo_settings_preview_frame.ini");
  SettingsController controller(store, frames);
  controller.show(QString::fromStdString(page));
  SettingsWindow* window = controller.window();

  if (!show) {
    SettingsView* view = window->view();
    // Tall enough for the whole page column, unless a size was asked for.
    int h = height;
    if (h == 0) {
      window->resize(width, 640);
      settleLayouts(window);
      QWidget* inner = view->scrollArea()->widget();
      const int column = inner->heightForWidth(view->scrollArea()->viewport()->width());
      const int fixed = window->height() - view->scrollArea()->viewport()->height();
      h = std::max(640, fixed + std::max(column, inner->sizeHint().height()));
    }
    window->resize(width, h);
    settleLayouts(window);
    // The scroll area sizes its bars from posted layout requests.
    QCoreApplication::processEvents();
    settleLayouts(window);
    QImage image(window->size() * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    window->render(&image);
    if (!image.save(QString::fromStdString(out), "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", out.c_str());
      return 1;
    }
    std::fprintf(stderr, "%s: %dx%d pt\n", out.c_str(), window->width(), window->height());
    return 0;
  }

  QSocketNotifier stdinReady(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&stdinReady, &QSocketNotifier::activated, &app, [&] {
    char buf[65536];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      stdinReady.setEnabled(false);
      return;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty()) store.apply(line);
    }
  });
  return app.exec();
}
