#pragma once
// What the panel and settings previews share: their common options, loading
// the state document, printing the UiEvents, following standard input for
// further documents, and drawing a window into a PNG.
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QSocketNotifier>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include "bridge/bridge.hpp"
#include "look/appearance.hpp"
#include "model/store.hpp"

namespace preview {

struct Options {
  std::string doc;
  std::string out;
  bool show = false;
  bool dark = false;
  double scale = 2;

  // Takes argv[i] (and the value after it) when it is one of the common
  // options or the document; false leaves it to the tool.
  bool take(int& i, int argc, char** argv) {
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
    } else if (!a.empty() && a[0] != '-' && doc.empty()) {
      doc = a;
    } else {
      return false;
    }
    return true;
  }
  // A document, and either a PNG to write or a window to show.
  bool valid() const { return !doc.empty() && out.empty() == show && scale > 0 && scale <= 8; }
  // Drawing into a PNG needs no display.
  void choose_platform() const {
    if (!show && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
};

inline void print_event(const char* json) {
  std::printf("%s\n", json);
  std::fflush(stdout);
}

// Reads the document into `store` with UiEvents going to standard output and
// the chosen appearance; false (said on standard error) when it cannot.
inline bool load(const Options& o, quilvo_ui::Store& store) {
  QFile f(QString::fromStdString(o.doc));
  if (!f.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", o.doc.c_str());
    return false;
  }
  const QByteArray bytes = f.read(16 * 1024 * 1024);
  // The status item the start entry would also set up is not wanted here,
  // so its queued setup is dropped.
  quilvo_ui::quilvoUiStart(print_event, nullptr);
  QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
  quilvo_ui::AppearanceManager::shared().setMode(o.dark ? QStringLiteral("dark") : QStringLiteral("light"));
  store.apply(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!store.view()) {
    std::fprintf(stderr, "%s: the document did not decode\n", o.doc.c_str());
    return false;
  }
  return true;
}

// Draws `window` at `scale` into the PNG `out`; the exit code of the tool.
inline int save_png(QWidget& window, double scale, const std::string& out,
                    QWidget::RenderFlags flags = QWidget::DrawWindowBackground | QWidget::DrawChildren) {
  QImage image(window.size() * scale, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scale);
  image.fill(Qt::transparent);
  window.render(&image, QPoint(), QRegion(), flags);
  if (!image.save(QString::fromStdString(out), "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  std::fprintf(stderr, "%s: %dx%d pt\n", out.c_str(), window.width(), window.height());
  return 0;
}

// Applies the state documents that arrive on standard input, one a line.
class StdinDocuments {
 public:
  explicit StdinDocuments(quilvo_ui::Store& store) : store_(store) {
    QObject::connect(&notifier_, &QSocketNotifier::activated, &notifier_, [this] { read(); });
  }

 private:
  void read() {
    char buf[65536];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      notifier_.setEnabled(false);
      return;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      const std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!line.empty()) store_.apply(line);
    }
  }

  quilvo_ui::Store& store_;
  QSocketNotifier notifier_{STDIN_FILENO, QSocketNotifier::Read};
  std::string pending_;
};

}  // namespace preview
