#pragma once
// The building blocks of the settings pages: heading, caption, card, row,
// pill, buttons, and the controlled controls (switch, segmented picker, menu
// picker). A controlled control never changes what it shows on a click: it
// reports the value asked for and shows the model's value until the next
// state document sets a new one (set* block signals while applying).
#include <QAbstractButton>
#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.hpp"
#include "look/palette.hpp"
#include "widgets/widgets.hpp"

class QBoxLayout;
class QHBoxLayout;
class QVBoxLayout;
class QMenu;

namespace quilvo_ui {

// Colours of the settings window that are no palette role.
namespace SettingsColors {
const DynamicColor& sidebar();     // "#F6F6F7" / "#252527"
const DynamicColor& background();  // the content column behind the cards
const DynamicColor& separator();   // dividers
const DynamicColor& systemGrey();  // the General page's icon tile
const DynamicColor& pageTile(const std::string& hex);  // fixed sRGB, same in both appearances
const DynamicColor& halfPrimary();    // the label colours at half opacity
const DynamicColor& halfSecondary();
}  // namespace SettingsColors

// A one-point line across (horizontal) or down (vertical).
class Divider : public QWidget {
  Q_OBJECT
 public:
  explicit Divider(Qt::Orientation orientation, QWidget* parent = nullptr);
  void setOpacity(double opacity);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Qt::Orientation orientation_;
  double opacity_ = 1.0;
};

// 14 pt bold, padded 12/12/4/12.
class Heading : public QWidget {
  Q_OBJECT
 public:
  explicit Heading(const QString& text, QWidget* parent = nullptr);
  Text* text() const { return text_; }

 private:
  Text* text_;
};

// 12 pt secondary, wrapping, padded 2/12/6/12.
class Caption : public QWidget {
  Q_OBJECT
 public:
  explicit Caption(const QString& text, QWidget* parent = nullptr);
  void setText(const QString& text);
  Text* text() const { return text_; }

 private:
  Text* text_;
};

class SRow;

// Rows on a rounded card (radius 10, `Palette::cardBackground`), padded 12
// at the sides.
class Card : public Surface {
  Q_OBJECT
 public:
  static constexpr int kInset = 12;  // at the leading and trailing edges
  explicit Card(QWidget* parent = nullptr);
  QVBoxLayout* box() const { return box_; }
  void add(QWidget* w);
  // The rows it holds, in order (for tests and keyed lists).
  std::vector<SRow*> rows() const;

 private:
  QVBoxLayout* box_;
};

// Title (14 pt), optional detail (12 pt secondary, wrapping) and controls at
// the trailing edge, 16 apart; a divider under it unless it is the last.
class SRow : public QWidget {
  Q_OBJECT
 public:
  SRow(const QString& title, const std::optional<QString>& detail, bool last, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  void setDetail(const std::optional<QString>& detail);
  void setLast(bool last);
  // Appends a view to the row's own stack (after the spacer).
  void addControl(QWidget* control);
  Text* title() const { return title_; }
  Text* detail() const { return detail_; }
  bool last() const { return last_; }
  Divider* divider() const { return divider_; }

 private:
  Text* title_;
  Text* detail_;
  Divider* divider_;
  QHBoxLayout* line_;
  bool last_;
};

// A small coloured capsule with a 12 pt semibold text.
class Pill : public Surface {
  Q_OBJECT
 public:
  Pill(const QString& text, const DynamicColor& fg, const DynamicColor& bg, QWidget* parent = nullptr);
  Text* text() const { return text_; }

 private:
  Text* text_;
};

// A push button of the settings window: the system's default style, the
// prominent (filled accent) style, or a link.
class SButton : public TextButton {
  Q_OBJECT
 public:
  enum class Style { Default, Prominent, Link };
  SButton(const QString& title, Style style, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Style style_;
};

// The panel's switch at the settings window's size; `setOn` applies the
// model's value.
class ControlledSwitch : public Switch {
  Q_OBJECT
 public:
  explicit ControlledSwitch(QWidget* parent = nullptr) : Switch(parent) {}
  void setOn(bool on) { setChecked(on); }
  bool on() const { return isChecked(); }
  QSize sizeHint() const override { return {38, 22}; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A switch bound to a setting key: a flip sends {"type":"setting",...}.
class SToggle : public ControlledSwitch {
  Q_OBJECT
 public:
  SToggle(std::string key, bool on, QWidget* parent = nullptr);
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// Segments side by side; the marked one is the model's value. Choosing one
// emits `chosen(value)` and marks nothing new.
class SegmentedPicker : public QWidget {
  Q_OBJECT
 public:
  // (value, title) pairs in order.
  explicit SegmentedPicker(std::vector<std::pair<std::string, QString>> options, QWidget* parent = nullptr);
  void setSelected(const std::string& value);
  const std::string& selected() const { return selected_; }
  // The segment of a value (for tests and accessibility).
  QAbstractButton* segment(const std::string& value) const;

 signals:
  void chosen(const std::string& value);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::vector<std::pair<std::string, QString>> options_;
  std::vector<QAbstractButton*> segments_;
  std::string selected_;
};

// A pop-up button: the title of the model's entry (none when no entry
// matches) and a chevron; its menu marks that entry. Choosing an entry emits
// `chosen(value)`; the title changes only with the model.
class MenuPicker : public MenuButton {
  Q_OBJECT
 public:
  explicit MenuPicker(QWidget* parent = nullptr);
  // (value, title) pairs; rebuilt only when they differ.
  void setEntries(std::vector<std::pair<std::string, QString>> entries);
  void setSelected(const std::string& value);
  const std::string& selected() const { return selected_; }
  const std::vector<std::pair<std::string, QString>>& entries() const { return entries_; }
  QString shownTitle() const { return title_->text(); }

 signals:
  // Triggering an entry of the menu.
  void chosen(const std::string& value);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void fill(QMenu& menu);
  std::vector<std::pair<std::string, QString>> entries_;
  std::string selected_;
  Text* title_;
};

// The application's icon, `size` points square (empty without one).
class BrandIcon : public QWidget {
  Q_OBJECT
 public:
  explicit BrandIcon(int size, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {size_, size_}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int size_;
};

// Content margins of a layout in the order the layout rules give them.
void pad(QBoxLayout* layout, int top, int leading, int bottom, int trailing);

}  // namespace quilvo_ui
