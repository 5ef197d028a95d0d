#pragma once
// The hover cursor of clickable elements: the pointing hand while enabled,
// the forbidden cursor while disabled. Every cursor it pushes is popped once,
// when the pointer leaves, the element is hidden or destroyed.
#include <QObject>

class QWidget;

namespace quilvo_ui {

class PointingHand : public QObject {
  Q_OBJECT
 public:
  // Installs itself on `widget` (and is owned by it).
  static PointingHand* attach(QWidget* widget);
  bool pushed() const { return pushed_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit PointingHand(QWidget* widget);
  ~PointingHand() override;
  void hover(bool on);
  void push();
  void pop();

  QWidget* widget_;
  bool pushed_ = false;
};

}  // namespace quilvo_ui
