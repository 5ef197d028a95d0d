#pragma once
// The two permissions, whether each is granted, a button to ask for each,
// the privacy note and help for a permission changed in System Settings.
#include "settings/page.hpp"

namespace quilvo_ui {

class Caption;
class Pill;
class SButton;

class PermissionsPage : public SettingsPage {
  Q_OBJECT
 public:
  explicit PermissionsPage(QWidget* parent = nullptr);
  void apply(const SoundView& view) override;

  Pill* audioAllowed() const { return audioAllowed_; }
  SButton* audioOpen() const { return audioOpen_; }
  SButton* audioAllow() const { return audioAllow_; }
  Pill* accessibilityAllowed() const { return axAllowed_; }
  SButton* accessibilityAllow() const { return axAllow_; }
  Pill* accessibilityNotAllowed() const { return axNotAllowed_; }
  Caption* privacyNote() const { return note_; }
  SButton* openSystemSettings() const { return openSystem_; }

 private:
  Pill* audioAllowed_;
  SButton* audioOpen_;
  SButton* audioAllow_;
  Pill* axAllowed_;
  SButton* axAllow_;
  Pill* axNotAllowed_;
  Caption* note_;
  SButton* openSystem_;
};

}  // namespace quilvo_ui
