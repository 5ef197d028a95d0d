// The shared look: hex colours, light/dark resolution at paint time,
// symbols from our artwork, the hover cursor and the icon cache.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QEvent>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QTemporaryDir>

#include <chrono>
#include <future>

#include "../support/qt_test_app.hpp"
#include "look/app_icon_view.hpp"
#include "look/appearance.hpp"
#include "look/palette.hpp"
#include "look/pointing_hand.hpp"
#include "look/symbols.hpp"

namespace {

using namespace quilvo_ui;

TEST(Look, HexColours) {
  struct Case {
    const char* text;
    int r, g, b;
  };
  const Case cases[] = {
      {"#0A84FF", 10, 132, 255}, {"0A84FF", 10, 132, 255}, {"#0a84ff#", 10, 132, 255}, {"zz", 0, 0, 0},
      {"", 0, 0, 0},             {"#FF", 0, 0, 255},        {"#12345678", 0x34, 0x56, 0x78},  // higher bits ignored
      {"#0A84FFxyz", 10, 132, 255},
      {"#FFFFFFFFFFFFFFFFFFFF", 255, 255, 255},  // past 64 bits: saturates
  };
  for (const auto& c : cases) {
    const QColor q = hexColor(c.text);
    EXPECT_EQ(q, QColor(c.r, c.g, c.b)) << c.text;
    EXPECT_EQ(q.alpha(), 255);
  }
}

TEST(Look, DynamicColoursResolveByAppearanceWhenDrawn) {
  auto& am = AppearanceManager::shared();
  am.setDesktopDark(true);
  am.setMode(QStringLiteral("automatic"));
  EXPECT_EQ(Palette::accent().resolve(), hexColor("#0A84FF"));
  am.setMode(QStringLiteral("light"));  // forced light wins over a dark desktop
  EXPECT_EQ(Palette::accent().resolve(), hexColor("#0071E3"));
  // A window forced to dark draws dark inside a light application.
  QWidget window;
  QWidget child(&window);
  AppearanceManager::setWindowAppearance(&window, QStringLiteral("dark"));
  EXPECT_EQ(Palette::redText().resolve(&child), hexColor("#FF7B80"));
  AppearanceManager::setWindowAppearance(&window, QStringLiteral("automatic"));
  EXPECT_EQ(Palette::redText().resolve(&child), hexColor("#B4232A"));
  // Tints carry their alphas.
  EXPECT_NEAR(Palette::redTint().light().alphaF(), 0.16, 0.01);
  EXPECT_NEAR(Palette::redTint().dark().alphaF(), 0.2, 0.01);
  am.setMode(QStringLiteral("automatic"));
  am.setDesktopDark(false);
}

int opaque_pixels(const QPixmap& pm) {
  const QImage img = pm.toImage();
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) n += qAlpha(img.pixel(x, y)) > 128;
  return n;
}

TEST(Look, SymbolsFromOurArtwork) {
  std::vector<std::pair<std::string, QImage>> drawn;
  for (const char* name : {"speaker.wave.1.fill", "speaker.wave.2.fill", "speaker.wave.3.fill", "speaker.slash.fill",
                           "speaker.slash", "mic.fill", "mic.slash.fill", "display", "laptopcomputer", "headphones",
                           "hifispeaker.fill", "airpods", "airpodspro", "airpodsmax", "airplayaudio", "app.dashed",
                           "checkmark", "gearshape.fill", "xmark.circle.fill", "phone.fill", "slider.vertical.3"}) {
    SymbolConfig c;
    c.pointSize = 14;
    const QImage image = symbolPixmap(QString::fromLatin1(name), c).toImage();
    EXPECT_GT(opaque_pixels(QPixmap::fromImage(image)), 10) << name;
    // Each name has a drawing of its own: one that shows another's is wrong.
    for (const auto& [other, seen] : drawn) EXPECT_NE(image, seen) << name << " is drawn as " << other;
    drawn.emplace_back(name, image);
  }
  EXPECT_TRUE(symbolPixmap(QStringLiteral("no.such.symbol"), {}).isNull());
  EXPECT_TRUE(symbolPixmap(QStringLiteral("../symbols/display"), {}).isNull());

  // The variable value dims the waves above it; the weight thickens strokes.
  SymbolConfig c;
  c.pointSize = 40;
  c.variableValue = 1.0;
  const int full = opaque_pixels(symbolPixmap(QStringLiteral("speaker.wave.3.fill"), c));
  c.variableValue = 0.2;
  const int low = opaque_pixels(symbolPixmap(QStringLiteral("speaker.wave.3.fill"), c));
  EXPECT_LT(low, full);
  c.variableValue.reset();
  c.weight = SymbolWeight::Bold;
  EXPECT_GT(opaque_pixels(symbolPixmap(QStringLiteral("speaker.wave.3.fill"), c)), full);
  // Height follows the point size, with the device pixel ratio.
  c.devicePixelRatio = 2;
  c.pointSize = 10;
  const QPixmap hi = symbolPixmap(QStringLiteral("display"), c);
  EXPECT_EQ(hi.height(), 24);
  EXPECT_DOUBLE_EQ(hi.devicePixelRatio(), 2.0);
}

void hover(QWidget* w, bool on) {
  if (on) {
    QEnterEvent e(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(w, &e);
  } else {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
  }
}

TEST(Look, PointingHandPushesOnceAndPopsOnce) {
  auto* button = new QPushButton();
  auto* hand = PointingHand::attach(button);
  button->setEnabled(false);
  hover(button, true);
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::ForbiddenCursor);
  button->setEnabled(true);  // still under the pointer
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::PointingHandCursor);
  EXPECT_TRUE(hand->pushed());
  hover(button, false);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  hover(button, true);
  delete button;  // removed while hovered
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST(Look, AppIconsComeFromTheCache) {
  QTemporaryDir dir;
  const int before = appIconLookups();
  const QIcon missing = appIcon(dir.filePath(QStringLiteral("Gone.app")));
  EXPECT_FALSE(missing.isNull());  // the dashed symbol
  appIcon(dir.filePath(QStringLiteral("Gone.app")));
  AppIconView view(dir.filePath(QStringLiteral("Gone.app")), 22);
  EXPECT_EQ(appIconLookups(), before + 1);  // served from the cache

  appIcon(std::nullopt);
  appIcon(QString());  // an absent path is kept under the empty text
  EXPECT_EQ(appIconLookups(), before + 2);

  // A desktop entry names its icon.
  const QString png = dir.filePath(QStringLiteral("icon.png"));
  QPixmap red(32, 32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(png));
  const QString entry = dir.filePath(QStringLiteral("player.desktop"));
  QFile f(entry);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(("[Desktop Entry]\nName=Player\nIcon=" + png + "\n").toUtf8());
  f.close();
  const QImage shown = appIcon(entry).pixmap(16, 16).toImage();
  EXPECT_EQ(QColor(shown.pixel(8, 8)), QColor(Qt::red));
}

TEST(Look, ABundleShowsItsApplicationsIconNeverAFolder) {
  QTemporaryDir dir;
  const QByteArray oldData = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toUtf8());
  ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("data/applications"))));
  const QString png = dir.filePath(QStringLiteral("tempo.png"));
  QPixmap blue(32, 32);
  blue.fill(Qt::blue);
  ASSERT_TRUE(blue.save(png));
  auto write = [](const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  };
  write(dir.filePath(QStringLiteral("data/applications/org.example.tempo.desktop")),
        "[Desktop Entry]\nName=Tempo\nIcon=" + png.toUtf8() + "\n");
  // Bundles as the simulated system lays them out: folders with an Info.plist.
  auto bundle = [&](const QString& name, const QByteArray& id) {
    const QString root = dir.filePath(name);
    EXPECT_TRUE(QDir().mkpath(root + QStringLiteral("/Contents/MacOS")));
    write(root + QStringLiteral("/Contents/Info.plist"),
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
          "<key>CFBundleIdentifier</key><string>" + id + "</string>"
          "<key>CFBundleExecutable</key><string>nothing-here</string></dict></plist>\n");
    return root;
  };
  const QString tempo = bundle(QStringLiteral("Tempo.app"), "org.example.tempo");
  const QString unknown = bundle(QStringLiteral("Unknown.app"), "org.example.unknown");
  ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("Docs"))));

  const QImage shown = appIcon(tempo).pixmap(16, 16).toImage();
  EXPECT_EQ(QColor(shown.pixel(8, 8)), QColor(Qt::blue));
  // No entry and no theme icon: the placeholder, as for a missing path.
  const qint64 dashedKey = appIcon(dir.filePath(QStringLiteral("Gone.app"))).cacheKey();
  EXPECT_EQ(appIcon(unknown).cacheKey(), dashedKey);
  EXPECT_EQ(appIcon(dir.filePath(QStringLiteral("Docs"))).cacheKey(), dashedKey);
  EXPECT_EQ(appIcon(png).cacheKey(), dashedKey);  // not a picture of the file's type
  qputenv("XDG_DATA_HOME", oldData);
}

TEST(Look, AppearanceGivesUpOnABusThatNeverConnects) {
  ui_test::app();
  // A bus that answers (here one never opened) is handed over as it is.
  const auto found = sessionBusWithin(std::chrono::seconds(60),
                                      [] { return QDBusConnection(QStringLiteral("quilvo-look-test")); });
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->isConnected());

  // One that hangs, as Qt's does when it cannot start its own thread. It is
  // let go after a while, so a reading that waited for it would get it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto hung = sessionBusWithin(std::chrono::milliseconds(100), [released] {
    released.wait_for(std::chrono::seconds(30));
    return QDBusConnection(QStringLiteral("quilvo-look-test"));
  });
  release.set_value();
  EXPECT_FALSE(hung);
}

}  // namespace
