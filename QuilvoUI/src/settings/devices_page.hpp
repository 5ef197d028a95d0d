#pragma once
// The two ranked device lists (outputs, microphones) with drag and drop and
// row menus, and the two switches about a device that goes away.
#include <QMimeData>
#include <QPoint>
#include <QPointer>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "widgets/widgets.hpp"
#include "settings/controls.hpp"
#include "settings/page.hpp"

namespace quilvo_ui {

class Card;
class Pill;
class SRow;
class SToggle;
class RankedList;

// The private drag type of a device row: which list it came from and which
// device it carries.
inline constexpr const char* kDeviceMime = "application/x-quilvo-device";

class DeviceRowView : public QWidget {
  Q_OBJECT
 public:
  DeviceRowView(RankedList& list, QWidget* parent = nullptr);
  void apply(const DeviceRow& row, int index, int count);
  const DeviceRow& row() const { return row_; }
  int index() const { return index_; }
  MenuButton* menuButton() const { return menu_; }
  Text* status() const { return status_; }
  Pill* callsPill() const { return calls_; }
  Pill* neverPill() const { return never_; }
  Divider* divider() const { return divider_; }
  QWidget* line() const { return line_; }
  // The row's menu as it would open now.
  void fillMenu(QMenu& menu) const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  RankedList& list_;
  DeviceRow row_;
  int index_ = 0;
  int count_ = 0;
  QWidget* line_;
  Text* rank_;
  Symbol* badge_;
  Text* name_;
  Text* status_;
  Pill* calls_;
  Pill* never_;
  MenuButton* menu_;
  Divider* divider_;
  std::optional<QPoint> pressAt_;
};

class RankedList : public Card {
  Q_OBJECT
 public:
  explicit RankedList(bool input, QWidget* parent = nullptr);
  void apply(const std::vector<DeviceRow>& rows);
  bool input() const { return input_; }
  const std::vector<DeviceRow>& rows() const { return rows_; }
  const std::vector<std::pair<std::string, DeviceRowView*>>& views() const { return views_.rows; }
  SRow* emptyRow() const { return empty_; }

  // The device whose drag began last in this list (none once it ended).
  const std::optional<std::string>& dragging() const { return dragging_; }
  bool busy() const;

  // A drag of row `index`: marks the device, runs the drag (the runner
  // returns when it has ended, dropped or not) and clears the mark.
  void beginDrag(int index);
  // The drag's payload for a device of this list.
  QMimeData* mimeFor(const std::string& uid) const;
  // Whether a drop with this payload could land on this list.
  bool accepts(const QMimeData* mime) const;
  // A drop on row `target`: sends "moveDevice" and returns true, or refuses.
  bool drop(int target, const QMimeData* mime);

  // Tests: what runs a drag (default: a system drag from `source`).
  using DragRunner = std::function<void(QWidget* source, QMimeData* mime)>;
  void setDragRunner(DragRunner runner) { runner_ = std::move(runner); }

 signals:
  void settled();

 private:
  bool input_;
  QString token_;  // names this list in its drags
  std::vector<DeviceRow> rows_;
  std::optional<std::string> dragging_;
  SRow* empty_;
  KeyedRows<DeviceRowView> views_;
  DragRunner runner_;
};

class DevicesPage : public SettingsPage {
  Q_OBJECT
 public:
  explicit DevicesPage(QWidget* parent = nullptr);
  void apply(const SoundView& view) override;
  bool busy() const override;
  RankedList* outputs() const { return outputs_; }
  RankedList* inputs() const { return inputs_; }
  SToggle* fallbackToggle() const { return fallback_; }
  SToggle* alertsToggle() const { return alerts_; }

 private:
  RankedList* outputs_;
  RankedList* inputs_;
  SToggle* fallback_;
  SToggle* alerts_;
};

}  // namespace quilvo_ui
