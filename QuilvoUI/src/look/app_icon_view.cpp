#include "look/app_icon_view.hpp"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPainter>
#include <QStandardPaths>
#include <QStringList>
#include <QTextStream>

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>

#include "look/palette.hpp"
#include "platform/plist_limits.hpp"
#include "platform/read_file.hpp"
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

// Names an application goes by, from a bundle's Info.plist (a regular file
// of at most 1 MiB): its identifier, its executable and its name.
QStringList bundle_names(const QString& bundle) {
  const QString plist = bundle + QStringLiteral("/Contents/Info.plist");
  QStringList names;
  if (QFileInfo(plist).isSymLink()) return names;
  const platform::ReadFile read = platform::read_regular_file(plist.toStdString(), 1024 * 1024);
  if (read.status != platform::ReadFile::Status::ok) return names;
  // libplist's recursion must not meet a deeply nested file.
  if (!platform::plist_nesting_error(read.text).empty()) return names;
  plist_t top = nullptr;
  plist_from_memory(read.text.data(), static_cast<std::uint32_t>(read.text.size()), &top);
  if (!top) return names;
  if (plist_get_node_type(top) == PLIST_DICT) {
    for (const char* key : {"CFBundleIdentifier", "CFBundleExecutable", "CFBundleName", "CFBundleDisplayName"}) {
      plist_t node = plist_dict_get_item(top, key);
      if (!node || plist_get_node_type(node) != PLIST_STRING) continue;
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      if (text) names << QString::fromUtf8(text, static_cast<qsizetype>(std::min<std::uint64_t>(length, 255)));
    }
  }
  plist_free(top);
  return names;
}

// The icon an application's name leads to: its desktop entry's Icon=, else
// the icon theme's icon of that name. Names that could reach outside the
// applications folders are not looked up.
QIcon named_icon(const QStringList& names) {
  QStringList tries;
  for (const QString& n : names) {
    for (const QString& t : {n, n.toLower(), n.toLower().replace(QLatin1Char(' '), QLatin1Char('-'))}) {
      if (t.isEmpty() || t.contains(QLatin1Char('/')) || t.startsWith(QLatin1Char('.')) || tries.contains(t)) continue;
      tries << t;
    }
  }
  for (const QString& t : tries) {
    const QString entry = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, t + QStringLiteral(".desktop"));
    if (entry.isEmpty()) continue;
    const QString name = desktop_entry_icon(entry);
    const QIcon icon = name.isEmpty() ? QIcon() : QFileInfo(name).isAbsolute() ? QIcon(name) : QIcon::fromTheme(name);
    if (!icon.isNull()) return icon;
  }
  for (const QString& t : tries) {
    const QIcon icon = QIcon::fromTheme(t);
    if (!icon.isNull()) return icon;
  }
  return {};
}

// An application's own icon or the placeholder; never the file manager's
// icon for a folder or a file type, which says nothing about the application.
QIcon lookup(const QString& path) {
  ++g_lookups;
  const QFileInfo file(path);
  if (path.isEmpty() || !file.exists()) return dashed();
  QIcon icon;
  if (path.endsWith(QLatin1String(".desktop"))) {
    const QString name = desktop_entry_icon(path);
    if (!name.isEmpty()) icon = QFileInfo(name).isAbsolute() ? QIcon(name) : QIcon::fromTheme(name);
  } else if (file.isDir()) {
    if (file.fileName().endsWith(QLatin1String(".app"))) {
      QStringList names = bundle_names(path);
      names << file.completeBaseName();
      icon = named_icon(names);
    }
  } else {
    icon = named_icon({file.fileName()});
  }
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
