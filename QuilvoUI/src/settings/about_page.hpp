#pragma once
// The program's name and version, the update controls, links to the maker's
// website and the privacy note.
#include <QString>

#include "settings/page.hpp"

namespace quilvo_ui {

class Caption;
class SButton;
class SRow;
class SToggle;
class Text;

// The maker's website: its root address (a build setting) and the pages
// below it.
QString websiteRoot();
QString websiteHost();
QString websitePage(const QString& path);  // "/feedback" -> root + "/feedback"

class AboutPage : public SettingsPage {
  Q_OBJECT
 public:
  explicit AboutPage(QWidget* parent = nullptr);
  void apply(const SoundView& view) override;

  Text* versionLine() const { return version_; }
  SToggle* checkToggle() const { return check_; }
  SRow* updateRow() const { return updateRow_; }
  SButton* restartButton() const { return restart_; }
  SButton* checkNowButton() const { return checkNow_; }
  SButton* websiteButton() const { return website_; }
  SButton* feedbackButton() const { return feedback_; }
  SButton* privacyButton() const { return privacy_; }
  Caption* privacyNote() const { return note_; }

 private:
  Text* version_;
  SToggle* check_;
  SRow* updateRow_;
  SButton* restart_;
  SButton* checkNow_;
  SButton* website_;
  SButton* feedback_;
  SButton* privacy_;
  Caption* note_;
};

}  // namespace quilvo_ui
