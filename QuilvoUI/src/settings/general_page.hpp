/*
 * Declares the General page and the row it keeps for each remembered application. The page holds
 * pointers to its controls so apply can update them in place and the accessors can reach them.
 */
#pragma once
// Appearance, start-up and panel switches, remembered applications, volume
// keys and the two global shortcuts.
#include <string>
#include <utility>
#include <vector>

#include "widgets/widgets.hpp"
#include "settings/page.hpp"

namespace quilvo_ui {

class Card;
class Heading;
class SRow;
class SButton;
class SegmentedPicker;
class SToggle;
class ShortcutRecorder;

// One remembered application: "Show" while hidden, then "Forget".
class RememberedRow : public QWidget {
  Q_OBJECT
 public:
  explicit RememberedRow(const Remembered& entry, QWidget* parent = nullptr);
  void apply(const Remembered& entry, bool last);
  SRow* row() const { return row_; }
  SButton* showButton() const { return show_; }
  SButton* forgetButton() const { return forget_; }

 private:
  // The remembered entry's key, sent with both the Show and the Forget request.
  std::string key_;
  SRow* row_;
  SButton* show_;
  SButton* forget_;
};

class GeneralPage : public SettingsPage {
  Q_OBJECT
 public:
  explicit GeneralPage(QWidget* parent = nullptr);
  void apply(const SoundView& view) override;

  SegmentedPicker* appearance() const { return appearance_; }
  SToggle* toggle(const std::string& key) const;
  ShortcutRecorder* recorder(const std::string& key) const;
  Heading* rememberedHeading() const { return rememberedHeading_; }
  Card* rememberedCard() const { return rememberedCard_; }
  // The rows as remembered_ keeps them, each paired with its entry's key.
  const std::vector<std::pair<std::string, RememberedRow*>>& rememberedRows() const { return remembered_.rows; }

 private:
  SegmentedPicker* appearance_;
  // One toggle per kSwitches row, in the order the cards are built; toggle(key) searches it.
  std::vector<SToggle*> toggles_;
  ShortcutRecorder* panelShortcut_;
  ShortcutRecorder* micShortcut_;
  Heading* rememberedHeading_;
  Card* rememberedCard_;
  KeyedRows<RememberedRow> remembered_;
};

}  // namespace quilvo_ui
