#pragma once
// The device picker that opens inside the output and microphone cards, and
// the round device badge its rows and the output card show.
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "widgets/widgets.hpp"

class QVBoxLayout;

namespace quilvo_ui {

class DeviceBadge : public Disc {
  Q_OBJECT
 public:
  DeviceBadge(const std::string& symbol, bool selected, int size, QWidget* parent = nullptr);
  void set(const std::string& symbol, bool selected);
  bool selected() const { return selected_; }

 private:
  bool selected_;
};

// One connected device: badge, name, caption, and a checkmark when selected.
class DeviceRowButton : public PlainButton {
  Q_OBJECT
 public:
  explicit DeviceRowButton(const DeviceRow& row, QWidget* parent = nullptr);
  void apply(const DeviceRow& row);
  const DeviceRow& row() const { return row_; }
  DeviceBadge* badge() const { return badge_; }
  Text* nameText() const { return name_; }
  Text* captionText() const { return caption_; }
  Symbol* checkmark() const { return check_; }

 private:
  DeviceRow row_;
  DeviceBadge* badge_;
  Text* name_;
  Text* caption_;
  Symbol* check_;
};

class DeviceList : public QWidget {
  Q_OBJECT
 public:
  // `event` is the UiEvent type a pick sends ("setOutput", "setInput");
  // `close` collapses the list in its card.
  DeviceList(const QString& title, std::string event, std::function<void()> close, QWidget* parent = nullptr);
  void apply(const std::vector<DeviceRow>& devices);

  // The rows shown (connected devices only), in list order.
  std::vector<DeviceRowButton*> rows() const;
  TextButton* doneButton() const { return done_; }
  TextButton* settingsButton() const { return settings_; }

 private:
  void pick(const std::string& uid);

  std::string event_;
  std::function<void()> close_;
  QVBoxLayout* box_;
  TextButton* done_;
  TextButton* settings_;
  KeyedRows<DeviceRowButton> rows_;
};

}  // namespace quilvo_ui
