#pragma once
// Plain, text and push buttons, a switch and a menu button.
#include <QAbstractButton>
#include <QFont>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <functional>

#include "look/palette.hpp"
#include "widgets/text.hpp"

namespace quilvo_ui {

// A button in the plain style: whatever its children show, on an optional
// rounded fill; its whole rectangle takes clicks (children never see the
// pointer) and it shows the pointing hand while hovered.
class PlainButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit PlainButton(QWidget* parent = nullptr);
  void setFill(const DynamicColor& fill, double radius);
  const DynamicColor& fill() const { return *fill_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void childEvent(QChildEvent* event) override;
  bool event(QEvent* e) override;

 private:
  const DynamicColor* fill_;
  double radius_ = 0;
};

// A plain-style button showing one text.
class TextButton : public PlainButton {
  Q_OBJECT
 public:
  TextButton(const QString& title, double size, QFont::Weight weight, const DynamicColor& color,
             QWidget* parent = nullptr);
  Text* label() const { return label_; }
  void setTitle(const QString& title);

 private:
  Text* label_;
};

// A push button at the small control size: prominent (accent fill, white
// title) or bordered (subtle fill, primary title).
class PushButton : public TextButton {
  Q_OBJECT
 public:
  enum class Style { Prominent, Bordered };
  PushButton(const QString& title, Style style, QWidget* parent = nullptr);
};

// A mini switch. Its value is the model's: a click never flips it, it emits
// `flipped` with the value asked for and waits for the next state.
class Switch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit Switch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {26, 15}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 signals:
  void flipped(bool on);

 protected:
  void paintEvent(QPaintEvent*) override;
  void nextCheckState() override {}
};

// A button that pops up a menu built when it opens. `menuClosed` comes once
// the open menu has been destroyed, so `openMenu()` is null by then.
class MenuButton : public PlainButton {
  Q_OBJECT
 public:
  using Filler = std::function<void(QMenu&)>;
  explicit MenuButton(Filler filler, QWidget* parent = nullptr);
  ~MenuButton() override;
  // The menu as it would open now (the caller owns it).
  QMenu* buildMenu(QWidget* parent = nullptr) const;
  QMenu* openMenu() const { return open_; }

 signals:
  void menuClosed();

 private:
  void popup();
  Filler filler_;
  QPointer<QMenu> open_;
};

}  // namespace quilvo_ui
