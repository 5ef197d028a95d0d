#pragma once
// The current output's equaliser curve: the switch, the preset, the
// preamplifier and the bands. A slider under the pointer shows its own
// position (kept in the Store's `dragging`) until the drag ends.
#include <functional>
#include <optional>
#include <vector>

#include "model/store.hpp"
#include "widgets/widgets.hpp"
#include "settings/page.hpp"

namespace quilvo_ui {

class Card;
class ControlledSwitch;
class Divider;
class MenuPicker;
class SButton;
class SRow;

// The 150-point track of an equaliser slider.
class EqTrack : public QWidget {
  Q_OBJECT
 public:
  EqTrack(Store& store, DragKey id, QWidget* parent = nullptr);
  ~EqTrack() override;
  void setFraction(float fraction);
  float fraction() const { return fraction_; }
  // The position drawn: the dragged one while the drag lasts.
  float shown() const;
  // The position for a pointer at `y` (0 at the top).
  float positionAt(double y) const;
  void setSend(std::function<void(float)> send) { send_ = std::move(send); }
  // The accessibility and arrow-key steps: 1/48 from the document's position.
  void step(int direction);
  // Drawn at half opacity while the equaliser is off (it stays usable).
  void setDimmed(bool dimmed);
  QSize sizeHint() const override { return {24, 150}; }
  QSize minimumSizeHint() const override { return {16, 150}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void drag(double y);
  void endDrag();
  void draggingChanged();

  Store& store_;
  DragKey id_;
  float fraction_ = 0.5f;
  float painted_ = -1;  // the position last drawn
  bool dragging_ = false;
  bool dimmed_ = false;
  std::function<void(float)> send_;
};

class EqSlider : public QWidget {
  Q_OBJECT
 public:
  EqSlider(Store& store, DragKey id, QWidget* parent = nullptr);
  void apply(const QString& label, const QString& value, float fraction);
  void setSend(std::function<void(float)> send) { track_->setSend(std::move(send)); }
  void setDimmed(bool dimmed);
  EqTrack* track() const { return track_; }
  Text* value() const { return value_; }
  Text* label() const { return label_; }

 private:
  Text* value_;
  EqTrack* track_;
  Text* label_;
};

class EqualizerPage : public SettingsPage {
  Q_OBJECT
 public:
  explicit EqualizerPage(Store& store, QWidget* parent = nullptr);
  void apply(const SoundView& view) override;
  // The narrowest the page can be with every value and label of its
  // sliders shown whole.
  static int leastWidth();
  bool busy() const override;

  ControlledSwitch* enabledSwitch() const { return enabled_; }
  SRow* enabledRow() const { return enabledRow_; }
  MenuPicker* presetPicker() const { return preset_; }
  SButton* resetButton() const { return reset_; }
  EqSlider* preamp() const { return preamp_; }
  const std::vector<EqSlider*>& bands() const { return bands_; }
  QWidget* bandsStack() const { return stack_; }
  double bandsOpacity() const { return dimmed_ ? 0.5 : 1.0; }

 private:
  Store& store_;
  ControlledSwitch* enabled_;
  SRow* enabledRow_;
  MenuPicker* preset_;
  SButton* reset_;
  QWidget* stack_;
  Divider* divider_;
  EqSlider* preamp_;
  bool dimmed_ = false;
  std::vector<EqSlider*> bands_;
  bool bandDragged() const;
  bool held_ = false;  // a band count change waits for a drag to end
};

}  // namespace quilvo_ui
