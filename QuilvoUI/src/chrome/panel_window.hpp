#pragma once
// The pop-over panel's window: frameless, above other windows, a rounded
// translucent background where a compositor runs (opaque with a rounded
// mask where none does). It takes key focus but never stands as the
// application's main window.
#include <QColor>
#include <QWidget>

namespace quilvo_ui {

// A frameless window drawn as a rounded rectangle with a hairline edge in
// the appearance's colours: translucent where a compositor runs, opaque with
// a rounded mask where none does. Repaints when the appearance changes.
class RoundedWindow : public QWidget {
  Q_OBJECT
 public:
  struct Look {
    qreal radius;
    QColor lightFill, darkFill;
    float alpha;  // the fill's, where translucent
    QColor lightEdge, darkEdge;
  };
  RoundedWindow(const Look& look, Qt::WindowFlags flags, QWidget* parent = nullptr);
  bool translucent() const { return translucent_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  Look look_;
  bool translucent_;
};

class PanelWindow : public RoundedWindow {
  Q_OBJECT
 public:
  static constexpr int kWidth = 340;
  static constexpr int kHeight = 440;
  static constexpr qreal kRadius = 22;

  explicit PanelWindow(QWidget* parent = nullptr);
  // The content, laid edge to edge inside the rounded background.
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }

 signals:
  // The window stopped being the active window.
  void deactivated();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  QWidget* content_ = nullptr;
};

// Whether windows can be translucent here (a compositing manager runs, or
// the offscreen platform, which draws into images).
bool compositorRunning();

}  // namespace quilvo_ui
