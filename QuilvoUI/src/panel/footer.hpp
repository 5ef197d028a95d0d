#pragma once
// The panel's bottom line (footer text or the restart button, and the gear
// menu), and the card that replaces the panel's cards while the running
// build is withdrawn.
#include "model/records.hpp"
#include "panel/panel_root.hpp"
#include "widgets/widgets.hpp"

namespace quilvo_ui {

class Footer : public QWidget {
  Q_OBJECT
 public:
  Footer(PanelActions actions, QWidget* parent = nullptr);
  void apply(const SoundView& v);

  Text* footerText() const { return text_; }
  TextButton* updateButton() const { return update_; }
  MenuButton* gear() const { return gear_; }

 private:
  PanelActions actions_;
  Text* text_;
  TextButton* update_;
  MenuButton* gear_;
};

class BlockedCard : public Surface {
  Q_OBJECT
 public:
  explicit BlockedCard(QWidget* parent = nullptr);
  void apply(const BlockedView& blocked);

  Text* messageText() const { return message_; }
  PushButton* updateButton() const { return update_; }
  PushButton* learnMoreButton() const { return learn_; }

 private:
  BlockedView blocked_;
  Text* message_;
  PushButton* update_;
  PushButton* learn_;
};

}  // namespace quilvo_ui
