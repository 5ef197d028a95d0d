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
#include <QPainter>
#include <cstdio>
#include <optional>
#include <string>

#include "model/store.hpp"
#include "panel/panel_root.hpp"
#include "preview_support.hpp"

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

int usage() {
  std::fprintf(stderr,
               "usage: quilvo_panel_preview DOC.json (--out FILE.png | --show) [--dark|--light] [--scale N]\n"
               "                            [--outputs] [--eq] [--inputs]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  preview::Options o;
  bool outputs = false;
  bool eq = false;
  bool inputs = false;
  for (int i = 1; i < argc; ++i) {
    if (o.take(i, argc, argv)) continue;
    const std::string a = argv[i];
    if (a == "--outputs") {
      outputs = true;
    } else if (a == "--eq") {
      eq = true;
    } else if (a == "--inputs") {
      inputs = true;
    } else {
      return usage();
    }
  }
  if (!o.valid()) return usage();
  o.choose_platform();

  QApplication app(argc, argv);
  using namespace quilvo_ui;
  Store store;
  if (!preview::load(o, store)) return 1;
  store.setShowOutputs(outputs);
  store.setShowEq(eq);
  store.setShowInputs(inputs);

  PanelBackground window(o.dark);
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

  if (!o.show) {
    window.ensurePolished();
    window.layout()->activate();
    return preview::save_png(window, o.scale, o.out, QWidget::DrawChildren);
  }

  // After every view has taken the change (the store announces it first).
  QObject::connect(&store, &Store::changed, &window, fit, Qt::QueuedConnection);
  preview::StdinDocuments documents(store);
  window.setWindowTitle(QStringLiteral("Quilvo panel"));
  window.show();
  return app.exec();
}
