// Renders the pop-over panel from a state document, for reviewing its look.
//
//   quilvo_panel_preview DOC.json --out FILE.png [--dark|--light] [--scale N]
//                        [--outputs] [--eq] [--inputs]
//   quilvo_panel_preview DOC.json --show [--dark|--light] [--outputs] [--eq] [--inputs]
//
// --out draws the panel offscreen into a PNG (transparent outside its rounded
// corners). --show opens it in a window instead and prints every UiEvent the
// panel sends, one JSON line each; further state documents, one a line on
// standard input, are applied as they arrive. --outputs, --eq and --inputs
// set the reveal flags (the output list, the unfolded equaliser row, the
// input list).
#include <QApplication>
#include <QBoxLayout>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <unistd.h>

#include "bridge/bridge.hpp"
#include "look/appearance.hpp"
#include "model/store.hpp"
#include "panel/panel_root.hpp"

namespace {

// The panel window's material: a rounded, nearly opaque popover surface.
class PanelBackground : public QWidget {
 public:
  explicit PanelBackground(bool dark) : dark_(dark) { setAttribute(Qt::WA_TranslucentBackground); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(dark_ ? QColor(0x1E, 0x1E, 0x20, 250) : QColor(0xF6, 0xF6, 0xF7, 250));
    p.drawRoundedRect(QRectF(rect()), 22, 22);
  }

 private:
  bool dark_;
};

void on_event(const char* json) {
  std::printf("%s\n", json);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: quilvo_panel_preview DOC.json (--out FILE.png | --show) [--dark|--light] [--scale N]\n"
               "                            [--outputs] [--eq] [--inputs]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string doc;
  std::string out;
  bool show = false;
  bool dark = false;
  bool outputs = false;
  bool eq = false;
  bool inputs = false;
  double scale = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--scale" && i + 1 < argc) {
      scale = std::atof(argv[++i]);
    } else if (a == "--show") {
      show = true;
    } else if (a == "--dark") {
      dark = true;
    } else if (a == "--light") {
      dark = false;
    } else if (a == "--outputs") {
      outputs = true;
    } else if (a == "--eq") {
      eq = true;
    } else if (a == "--inputs") {
      inputs = true;
    } else if (!a.empty() && a[0] != '-' && doc.empty()) {
      doc = a;
    } else {
      return usage();
    }
  }
  if (doc.empty() || (out.empty() == !show) || !(scale > 0 && scale <= 8)) return usage();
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
  store.setShowOutputs(outputs);
  store.setShowEq(eq);
  store.setShowInputs(inputs);

  PanelBackground window(dark);
  auto* box = new QVBoxLayout(&window);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSizeConstraint(QLayout::SetNoConstraint);
  PanelActions actions;
  actions.close = [] { std::fprintf(stderr, "panel: close\n"); };
  actions.showSettings = [](const std::optional<QString>& page) {
    std::fprintf(stderr, "panel: settings %s\n", page ? page->toUtf8().constData() : "(no page)");
  };
  auto* panel = new PanelView(store, actions, &window);
  box->addWidget(panel);
  auto fit = [&] { window.setFixedSize(panel->fittingSize()); };
  fit();

  if (!show) {
    window.ensurePolished();
    window.layout()->activate();
    QImage image(window.size() * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    window.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    if (!image.save(QString::fromStdString(out), "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", out.c_str());
      return 1;
    }
    std::fprintf(stderr, "%s: %dx%d pt\n", out.c_str(), window.width(), window.height());
    return 0;
  }

  // After every view has taken the change (the store announces it first).
  QObject::connect(&store, &Store::changed, &window, fit, Qt::QueuedConnection);
  QSocketNotifier stdinReady(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&stdinReady, &QSocketNotifier::activated, &window, [&] {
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
  window.setWindowTitle(QStringLiteral("Quilvo panel"));
  window.show();
  return app.exec();
}
