// The desktop portal's colour-scheme setting, for the desktop test: answers
// the scheme named on the command line ("dark" or "light") and switches to
// each scheme written on standard input, one a line, signalling the change
// as the portal does. Prints "ready" once it owns the portal's name and
// "read" at every question; ends at the end of its input.
//
//   quilvo_test_portal dark|light
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

namespace {

const char* const kPath = "/org/freedesktop/portal/desktop";
const char* const kInterface = "org.freedesktop.portal.Settings";

// The portal's numbers: 1 prefers dark, 2 prefers light.
uint scheme_number(const QByteArray& name) { return name.trimmed() == "dark" ? 1 : 2; }

}  // namespace

class PortalSettings : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  uint scheme = 2;

  void change(uint to) {
    scheme = to;
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                                                     QStringLiteral("SettingChanged"));
    signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
           << QVariant::fromValue(QDBusVariant(scheme));
    QDBusConnection::sessionBus().send(signal);
  }

 public slots:
  // The real portal wraps the value in a second variant.
  QDBusVariant Read(const QString& ns, const QString& key) {
    if (ns != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) {
      sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("Requested setting not found"));
      return {};
    }
    std::printf("read\n");  // the test knows the program has asked
    std::fflush(stdout);
    return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
  }
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: quilvo_test_portal dark|light\n");
    return 2;
  }
  PortalSettings settings;
  settings.scheme = scheme_number(argv[1]);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerObject(QString::fromLatin1(kPath), &settings, QDBusConnection::ExportAllSlots) ||
      !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
    std::fprintf(stderr, "cannot serve the portal: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  QByteArray pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      app.quit();
      return;
    }
    pending.append(buf, static_cast<qsizetype>(n));
    for (qsizetype nl = pending.indexOf('\n'); nl >= 0; nl = pending.indexOf('\n')) {
      settings.change(scheme_number(pending.left(nl)));
      pending.remove(0, nl + 1);
    }
  });
  return app.exec();
}

#include "test_portal.moc"
