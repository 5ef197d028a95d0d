#include "look/app_icon_view.hpp"

#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHash>
#include <QPainter>
#include <QTextStream>

#include "look/palette.hpp"
#include "look/symbols.hpp"

namespace quilvo_ui {

namespace {

int g_lookups = 0;

// The Icon= key of a desktop entry's [Desktop Entry] group, read from at most
// 64 KiB of a regular file.
QString desktop_entry_icon(const QString& path) {
  QFile f(path);
  if (!QFileInfo(path).isFile() || !f.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  const QByteArray data = f.read(64 * 1024);
  bool in_entry = false;
  for (const QByteArray& raw : data.split('\n')) {
    const QByteArray line = raw.trimmed();
    if (line.startsWith('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (in_entry && line.startsWith("Icon=")) return QString::fromUtf8(line.mid(5)).trimmed();
  }
  return {};
}

QIcon make_dashed() {
  SymbolConfig c;
  c.pointSize = 40;
  c.color = Palette::secondary().light();
  const QPixmap pm = symbolPixmap(QStringLiteral("app.dashed"), c);
  return pm.isNull() ? QIcon() : QIcon(pm);
}

// One instance, so a view can tell the placeholder apart and tint it for the
// appearance it paints in (the cache outlives any one appearance).
const QIcon& dashed() {
  static const QIcon icon = make_dashed();
  return icon;
}

QIcon lookup(const QString& path) {
  ++g_lookups;
  if (path.isEmpty() || !QFileInfo::exists(path)) return dashed();
  if (path.endsWith(QLatin1String(".desktop"))) {
    const QString name = desktop_entry_icon(path);
    QIcon icon;
    if (!name.isEmpty()) icon = QFileInfo(name).isAbsolute() ? QIcon(name) : QIcon::fromTheme(name);
    if (!icon.isNull()) return icon;
  }
  const QIcon icon = QFileIconProvider().icon(QFileInfo(path));
  return icon.isNull() ? dashed() : icon;
}

}  // namespace

QIcon appIcon(const std::optional<QString>& path) {
  static QHash<QString, QIcon> cache;  // never emptied
  const QString key = path.value_or(QString());
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.insert(key, lookup(key));
  return *it;
}

int appIconLookups() { return g_lookups; }

AppIconView::AppIconView(std::optional<QString> path, int size, QWidget* parent)
    : QWidget(parent), path_(std::move(path)), size_(size), icon_(appIcon(path_)) {
  setFixedSize(size_, size_);
}

void AppIconView::setPath(std::optional<QString> path) {
  if (path == path_) return;
  path_ = std::move(path);
  icon_ = appIcon(path_);
  update();
}

void AppIconView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!icon_.isNull() && icon_.cacheKey() == dashed().cacheKey()) {
    SymbolConfig c;
    c.pointSize = size_ / 1.2;
    c.color = Palette::secondary().resolve(this);
    c.devicePixelRatio = devicePixelRatioF();
    const QPixmap pm = symbolPixmap(QStringLiteral("app.dashed"), c);
    const QSizeF logical = QSizeF(pm.size()) / pm.devicePixelRatio();
    p.drawPixmap(QPointF((width() - logical.width()) / 2, (height() - logical.height()) / 2), pm);
    return;
  }
  icon_.paint(&p, rect(), Qt::AlignCenter);
}

}  // namespace quilvo_ui
