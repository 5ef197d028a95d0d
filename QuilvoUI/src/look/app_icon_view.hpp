#pragma once
// An application's icon, `size` points square. Icons come from one
// process-wide cache keyed by path (an absent path under the empty text),
// filled on first use and never emptied: a `.desktop` entry's Icon= through
// the icon theme; for an application bundle, or another existing file, the
// desktop entry or theme icon its names lead to (identifier, executable,
// name); anything else the "app.dashed" symbol.
#include <QIcon>
#include <QString>
#include <QWidget>
#include <optional>

namespace quilvo_ui {

QIcon appIcon(const std::optional<QString>& path);
// How many lookups missed the cache (each touched the file system).
int appIconLookups();

class AppIconView : public QWidget {
  Q_OBJECT
 public:
  AppIconView(std::optional<QString> path, int size, QWidget* parent = nullptr);
  void setPath(std::optional<QString> path);
  const std::optional<QString>& path() const { return path_; }
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::optional<QString> path_;
  int size_;
  QIcon icon_;
};

}  // namespace quilvo_ui
