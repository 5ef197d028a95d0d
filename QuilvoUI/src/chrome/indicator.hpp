#pragma once
// The on-screen volume indicator: a 300 pt wide heads-up window at the top
// right of the primary screen, shown without taking focus or clicks, hidden
// 1.5 s after the last new indicator with a 0.3 s fade.
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "model/records.hpp"

class QPropertyAnimation;

namespace quilvo_ui {

class Symbol;

class IndicatorView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 300;
  explicit IndicatorView(QWidget* parent = nullptr);
  void setIndicator(const Indicator& ind);
  QSize sizeHint() const override;
  // The level bar's fill width for a bar `barWidth` wide (0 when muted).
  static double fillWidth(const Indicator& ind, double barWidth);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QRectF barRect() const;

  Indicator ind_;
  Symbol* glyph_;
};

class IndicatorController : public QObject {
  Q_OBJECT
 public:
  static IndicatorController& shared();
  IndicatorController();
  ~IndicatorController() override;

  // Shows `indicator` when enabled and its seq is new; restarts the hide timer.
  void show(const std::optional<Indicator>& indicator, bool enabled);
  void hide();

  QWidget* panel() const { return panel_; }
  IndicatorView* view() const { return view_; }
  std::uint64_t lastSeq() const { return lastSeq_; }
  bool visible() const;
  // Tests shorten the wait and the fade.
  void setTimings(int hideAfterMs, int fadeMs);

 private:
  QWidget* makePanel();

  QWidget* panel_ = nullptr;
  IndicatorView* view_ = nullptr;
  std::uint64_t lastSeq_ = 0;
  QTimer hideWork_;
  QPointer<QPropertyAnimation> fade_;
  std::uint64_t shows_ = 0;  // a fade ends in a hide only if no show came since
  int hideAfterMs_ = 1500;
  int fadeMs_ = 300;
};

}  // namespace quilvo_ui
