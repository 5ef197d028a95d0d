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
#include <QScrollArea>
#include <algorithm>
#include <cstdio>
#include <string>

#include "model/store.hpp"
#include "widgets/widgets.hpp"
#include "preview_support.hpp"
#include "settings/settings_controller.hpp"
#include "settings/settings_view.hpp"
#ifdef QUILVO_PREVIEW_APP_ICON
#include "platform/desktop/app.hpp"
#include "quilvo/app_config.hpp"
#endif

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quilvo_settings_preview DOC.json PAGE (--out FILE.png | --show) [--dark|--light]\n"
               "                               [--scale N] [--size WxH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  preview::Options o;
  std::string page;
  int width = 900;
  int height = 0;
  for (int i = 1; i < argc; ++i) {
    if (o.take(i, argc, argv)) continue;
    const std::string a = argv[i];
    if (a == "--size" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) return usage();
    } else if (!a.empty() && a[0] != '-' && page.empty()) {
      page = a;
    } else {
      return usage();
    }
  }
  if (!o.valid() || page.empty() || width < 760 || width > 4000 || height < 0 || height > 8000) return usage();
  o.choose_platform();

  QApplication app(argc, argv);
#ifdef QUILVO_PREVIEW_APP_ICON
  (void)platform::desktop::set_application_icon(quilvo::window_icon_images());
#endif
  using namespace quilvo_ui;
  Store store;
  if (!preview::load(o, store)) return 1;

  // Frames of the preview are not kept.
  const QString frames = QDir::tempPath() + QStringLiteral("/quilvo_settings_preview_frame.ini");
  SettingsController controller(store, frames);
  controller.show(QString::fromStdString(page));
  SettingsWindow* window = controller.window();

  if (!o.show) {
    SettingsView* view = window->view();
    // Tall enough for the whole page column, unless a size was asked for.
    int h = height;
    if (h == 0) {
      window->resize(width, 640);
      settleLayouts(window);
      // The scroll bars follow posted layout requests: measure once they have.
      QCoreApplication::processEvents();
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
    return preview::save_png(*window, o.scale, o.out);
  }

  preview::StdinDocuments documents(store);
  return app.exec();
}
