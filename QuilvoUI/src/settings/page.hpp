#pragma once
// What every settings page offers the window: it is built once and updated
// in place from each state document. While the user is in the middle of
// something a rebuild would break (a drag, an open menu, a file dialog) the
// page says it is busy; the window then holds the document back and applies
// the latest one when the page reports `settled`.
#include <QWidget>

#include "model/records.hpp"

class QVBoxLayout;

namespace quilvo_ui {

class SettingsPage : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsPage(QWidget* parent = nullptr);
  virtual void apply(const SoundView& view) = 0;
  virtual bool busy() const { return false; }

 signals:
  void settled();

 protected:
  // The page's views, one under the other, 8 apart.
  QVBoxLayout* column() const { return column_; }

 private:
  QVBoxLayout* column_;
};

}  // namespace quilvo_ui
