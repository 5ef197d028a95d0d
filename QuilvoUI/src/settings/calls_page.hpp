#pragma once
// Ducking during calls, the call applications, and the Bluetooth headset
// options.
#include <string>
#include <utility>
#include <vector>

#include "widgets/widgets.hpp"
#include "settings/page.hpp"

namespace quilvo_ui {

class AppChooser;
class Card;
class ControlledSwitch;
class MenuPicker;
class SButton;
class SRow;
class SToggle;

// One call application: its switch and its remove button.
class CallAppRow : public QWidget {
  Q_OBJECT
 public:
  explicit CallAppRow(QWidget* parent = nullptr);
  void apply(const CallAppSetting& app);
  SRow* row() const { return row_; }
  ControlledSwitch* toggle() const { return toggle_; }
  PlainButton* removeButton() const { return remove_; }

 private:
  std::string bundleId_;
  SRow* row_;
  ControlledSwitch* toggle_;
  PlainButton* remove_;
};

class CallsPage : public SettingsPage {
  Q_OBJECT
 public:
  // `chooser` outlives the page.
  explicit CallsPage(AppChooser& chooser, QWidget* parent = nullptr);
  void apply(const SoundView& view) override;
  bool busy() const override;

  SToggle* toggle(const std::string& key) const;
  MenuPicker* levelPicker() const { return level_; }
  SButton* addButton() const { return add_; }
  Card* appsCard() const { return appsCard_; }
  const std::vector<std::pair<std::string, CallAppRow*>>& appRows() const { return apps_.rows; }
  // "Add App…": opens the chooser and returns; "addCallApp" with the
  // chosen path follows once it closes.
  void chooseApp();

 private:
  AppChooser& chooser_;
  SToggle* duck_;
  MenuPicker* level_;
  SToggle* airpods_;
  SToggle* builtin_;
  Card* appsCard_;
  SButton* add_;
  KeyedRows<CallAppRow> apps_;
  bool choosing_ = false;
};

}  // namespace quilvo_ui
