#pragma once
// The output card's last row: whether the equaliser is on and on which
// preset, its switch, and, unfolded, the preset menu, "Edit…" and a small
// picture of the curve.
#include <QWidget>
#include <vector>

#include "model/records.hpp"
#include "panel/panel_root.hpp"
#include "widgets/widgets.hpp"

namespace quilvo_ui {

class Store;

// One band's bar: rising from the centre line above 0.5, hanging below it
// under 0.5, at least 2 pt high, never painted outside its own area.
class EqBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 30;
  explicit EqBar(QWidget* parent = nullptr);
  void set(float fraction, bool enabled);
  // The bar's rectangle in an area of width w and height h.
  static QRectF barRect(double w, double h, float fraction);
  QSize sizeHint() const override { return {20, kHeight}; }
  QSize minimumSizeHint() const override { return {1, kHeight}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  float fraction_ = 0.5f;
  bool enabled_ = false;
};

class EqMiniCurve : public QWidget {
  Q_OBJECT
 public:
  explicit EqMiniCurve(QWidget* parent = nullptr);
  void apply(const std::vector<EqBand>& bands, bool enabled);
  int columns() const { return static_cast<int>(columns_.size()); }
  EqBar* bar(int i) const { return columns_[static_cast<std::size_t>(i)].bar; }
  Text* label(int i) const { return columns_[static_cast<std::size_t>(i)].label; }

 private:
  struct Column {
    QWidget* widget;
    EqBar* bar;
    Text* label;
  };
  std::vector<Column> columns_;
};

class EqRow : public QWidget {
  Q_OBJECT
 public:
  EqRow(Store& store, PanelActions actions, QWidget* parent = nullptr);
  void apply(const EqView& eq);

  QWidget* header() const { return header_; }
  Disc* badge() const { return badge_; }
  Text* subtitle() const { return subtitle_; }
  Switch* toggle() const { return switch_; }
  QWidget* details() const { return details_; }
  MenuButton* presetMenu() const { return presets_; }
  Text* presetTitle() const { return presetTitle_; }
  TextButton* editButton() const { return edit_; }
  EqMiniCurve* curve() const { return curve_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void reveal(bool on);

  Store& store_;
  PanelActions actions_;
  EqView eq_;
  QWidget* header_;
  Disc* badge_;
  Text* subtitle_;
  Switch* switch_;
  QWidget* details_;
  MenuButton* presets_;
  Text* presetTitle_;
  TextButton* edit_;
  EqMiniCurve* curve_;
  bool pressed_ = false;
  bool applied_ = false;
};

}  // namespace quilvo_ui
