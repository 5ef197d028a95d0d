#pragma once
// Symbols, badges, rounded surfaces and a spinner, painted with palette
// colours resolved at paint time.
#include <QColor>
#include <QPainter>
#include <QSize>
#include <QString>
#include <QWidget>

#include "look/palette.hpp"
#include "look/symbols.hpp"

namespace quilvo_ui {

// A symbol by its system name, in a frame (or at its own size).
class Symbol : public QWidget {
  Q_OBJECT
 public:
  Symbol(const QString& name, double pointSize, SymbolWeight weight, const DynamicColor& color,
         QSize frame = {}, QWidget* parent = nullptr);
  void setName(const QString& name);
  const QString& name() const { return name_; }
  void setColor(const DynamicColor& color);
  const DynamicColor& color() const { return *color_; }
  // Drawn at this opacity (a control that cannot be used now is drawn faint).
  void setOpacity(double opacity);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString name_;
  double pointSize_;
  SymbolWeight weight_;
  const DynamicColor* color_;
  QSize frame_;
  double opacity_ = 1.0;
};

// Draws a symbol centred in `rect`.
void paintSymbol(QPainter& p, const QRectF& rect, const QString& name, double pointSize, SymbolWeight weight,
                 const QColor& color);

// A filled circle with a symbol centred on it (badges).
class Disc : public QWidget {
  Q_OBJECT
 public:
  Disc(int diameter, const DynamicColor& fill, const QString& symbol, double pointSize, SymbolWeight weight,
       const DynamicColor& symbolColor, QWidget* parent = nullptr);
  void set(const DynamicColor& fill, const QString& symbol, const DynamicColor& symbolColor);
  const DynamicColor& fill() const { return *fill_; }
  const QString& symbol() const { return symbol_; }
  const DynamicColor& symbolColor() const { return *symbolColor_; }
  QSize sizeHint() const override { return {diameter_, diameter_}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int diameter_;
  const DynamicColor* fill_;
  QString symbol_;
  double pointSize_;
  SymbolWeight weight_;
  const DynamicColor* symbolColor_;
};

// Fills a rounded rectangle (radius < 0: a capsule), with a one-pixel edge
// inside it when `edge` is given; nothing to draw, nothing drawn.
void fillRounded(QPainter& p, const QRectF& r, double radius, const QColor& fill, const QColor& edge = {});

// A container drawn on a rounded rectangle (radius < 0: a capsule).
class Surface : public QWidget {
  Q_OBJECT
 public:
  Surface(const DynamicColor& fill, double radius, QWidget* parent = nullptr);
  void setFill(const DynamicColor& fill);
  const DynamicColor& fill() const { return *fill_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const DynamicColor* fill_;
  double radius_;
};

// A small indeterminate progress indicator.
class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {16, 16}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void timerEvent(QTimerEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  int timer_ = 0;
  int step_ = 0;
};

}  // namespace quilvo_ui
