#pragma once
// Stand-in for the settings window's entry until the settings window lands
// (it then lives in settings/ and this file goes).
#include <QString>
#include <optional>

namespace quilvo_ui {

class SettingsController {
 public:
  static SettingsController& shared();
  // Opens the settings window on a page (none: the page shown last).
  void show(const std::optional<QString>& page);
  const std::optional<QString>& lastPage() const { return lastPage_; }
  int shown() const { return shown_; }

 private:
  std::optional<QString> lastPage_;
  int shown_ = 0;
};

}  // namespace quilvo_ui
