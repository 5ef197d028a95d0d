/*
 * Builds the device picker. DeviceList::apply keeps one DeviceRowButton per connected device,
 * keyed by uid through KeyedRows. Each row shows a DeviceBadge, name, caption and checkmark. A
 * click on a row sends the list's event with that row's uid and then calls close. Done only
 * closes, and the settings link sends an openPane event for the sound pane.
 */
#include "panel/device_list.hpp"

#include <QBoxLayout>

#include "bridge/bridge.hpp"

namespace quilvo_ui {

// The symbol is half the disc size, 12 for a 24 badge. A selected badge is accent with a white
// symbol; otherwise it is the badge fill with the primary colour.
DeviceBadge::DeviceBadge(const std::string& symbol, bool selected, int size, QWidget* parent)
    : Disc(size, selected ? Palette::accent() : Palette::badgeFill(), qstr(symbol), size * 0.5,
           SymbolWeight::Semibold, selected ? Fixed::white() : Palette::primary(), parent),
      selected_(selected) {}

void DeviceBadge::set(const std::string& symbol, bool selected) {
  selected_ = selected;
  Disc::set(selected ? Palette::accent() : Palette::badgeFill(), qstr(symbol),
            selected ? Fixed::white() : Palette::primary());
}

DeviceRowButton::DeviceRowButton(const DeviceRow& row, QWidget* parent) : PlainButton(parent) {
  auto* box = new QHBoxLayout(this);
  box->setContentsMargins(6, 6, 6, 6);
  box->setSpacing(10);
  badge_ = new DeviceBadge(row.symbol, row.selected, 24, this);
  box->addWidget(badge_);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  name_ = new Text(13, QFont::Medium, Palette::primary(), Text::Lines::One, this);
  caption_ = new Text(11, QFont::Normal, Palette::secondary(), Text::Lines::Wrap, this);
  texts->addWidget(name_);
  texts->addWidget(caption_);
  box->addLayout(texts, 1);
  check_ = new Symbol(QStringLiteral("checkmark"), 12, SymbolWeight::Bold, Palette::accent(), {}, this);
  box->addWidget(check_);
  row_ = row;
  row_.uid += '\0';  // differs from `row`, so apply paints everything once
  apply(row);
}

void DeviceRowButton::apply(const DeviceRow& row) {
  // An equal row leaves every widget untouched.
  if (row == row_) return;
  row_ = row;
  badge_->set(row.symbol, row.selected);
  name_->setText(qstr(row.name));
  QString caption = qstr(row.caption);
  // A device marked never gets " · Never auto-select" added to its caption.
  if (row.never) caption += QStringLiteral(" · Never auto-select");
  caption_->setText(caption);
  check_->setVisible(row.selected);
  // A selected row is filled with radius 10; the others are transparent.
  setFill(row.selected ? Palette::listFill() : Fixed::clear(), 10);
  setAccessibleName(qstr(row.name));
}

DeviceList::DeviceList(const QString& title, std::string event, std::function<void()> close, QWidget* parent)
    : QWidget(parent), event_(std::move(event)), close_(std::move(close)) {
  box_ = new QVBoxLayout(this);
  box_->setContentsMargins(0, 0, 0, 0);
  box_->setSpacing(2);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(0, 0, 0, 4);
  auto* heading = new Text(11, QFont::DemiBold, Palette::secondary(), Text::Lines::One, this);
  heading->setKerning(0.6);
  heading->setText(title);
  header->addWidget(heading);
  header->addStretch(1);
  done_ = new TextButton(QStringLiteral("Done"), 12, QFont::Medium, Palette::accent(), this);
  header->addWidget(done_);
  box_->addLayout(header);

  settings_ = new TextButton(QStringLiteral("Sound Settings…"), 13, QFont::Medium, Palette::accent(), this);
  auto* link = new QHBoxLayout;
  link->setContentsMargins(6, 4, 6, 0);
  link->addWidget(settings_);
  link->addStretch(1);
  box_->addLayout(link);

  connect(done_, &QAbstractButton::clicked, this, [this] {
    if (close_) close_();
  });
  connect(settings_, &QAbstractButton::clicked, this,
          [] { sendTypeKeyValue("openPane", "pane", "sound"); });
}

void DeviceList::apply(const std::vector<DeviceRow>& devices) {
  std::vector<DeviceRow> connected;
  for (const DeviceRow& d : devices)
    if (d.connected) connected.push_back(d);
  // The header layout sits at index 0 of box_, and 1 is the index given here.
  rows_.reconcile(
      box_, 1, connected, [](const DeviceRow& d) { return d.uid; },
      [this](const DeviceRow& d) {
        auto* row = new DeviceRowButton(d, this);
        // The row is the sender, so the connection ends with the row. The uid is read at click
        // time from the row's current DeviceRow.
        connect(row, &QAbstractButton::clicked, this, [this, row] { pick(row->row().uid); });
        row->show();
        return row;
      },
      [](DeviceRowButton& row, const DeviceRow& d) { row.apply(d); });
}

std::vector<DeviceRowButton*> DeviceList::rows() const { return rows_.views(); }

void DeviceList::pick(const std::string& uid) {
  // The event type is the one given at construction, such as setOutput.
  send(UiEvent(event_).with("uid", uid));
  // A pick collapses the list, as Done does.
  if (close_) close_();
}

}  // namespace quilvo_ui
