/*
 * Shows the panel's application list, or one of two cards in its place. apply reads v.empty:
 * "permission" shows the permission card, "none" shows the no-apps card, and either one clears all
 * rows. Otherwise the list shows, and KeyedRows keeps one AppRowView per app, keyed by app key.
 * New rows are created, and kept rows are re-applied with the connected outputs. leastHeight tells
 * the panel how much of the section to keep when room is short.
 */
#include "panel/apps_section.hpp"

#include <QBoxLayout>
#include <algorithm>

#include "bridge/bridge.hpp"
#include "panel/app_row.hpp"

namespace quilvo_ui {

// The button and its slot exist only when a button title is given; a null action makes a click do
// nothing.
EmptyCard::EmptyCard(const QString& symbol, const QString& title, const QString& detail,
                     std::optional<QString> button, std::function<void()> action, QWidget* parent)
    : Surface(Palette::cardFill(), 16, parent) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(16, 18, 16, 18);
  box->setSpacing(6);
  box->addWidget(new Disc(40, Palette::cardFill(), symbol, 17, SymbolWeight::Regular, Palette::secondary(), this), 0,
                 Qt::AlignHCenter);
  title_ = new Text(14, QFont::DemiBold, Palette::primary(), Text::Lines::Wrap, this);
  title_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  title_->setText(title);
  box->addWidget(title_);
  detail_ = new Text(12, QFont::Normal, Palette::secondary(), Text::Lines::Wrap, this);
  detail_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  detail_->setText(detail);
  box->addWidget(detail_);
  if (button) {
    box->addSpacing(4);
    button_ = new PushButton(*button, PushButton::Style::Prominent, this);
    box->addWidget(button_, 0, Qt::AlignHCenter);
    // The action is moved into the lambda, so the card keeps it for as long as the button lives.
    connect(button_, &QAbstractButton::clicked, this, [action = std::move(action)] {
      if (action) action();
    });
  }
}

AppsSection::AppsSection(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);

  list_ = new QWidget(this);
  auto* listBox = new QVBoxLayout(list_);
  listBox->setContentsMargins(0, 0, 0, 0);
  listBox->setSpacing(10);
  auto* header = new Text(11, QFont::DemiBold, Palette::secondary(), Text::Lines::One, list_);
  header->setKerning(0.6);
  header->setText(QStringLiteral("APPS"));
  header->setContentsMargins(6, 0, 6, 0);
  listBox->addWidget(header);
  rowsBox_ = new QVBoxLayout;
  rowsBox_->setContentsMargins(6, 0, 4, 0);
  rowsBox_->setSpacing(12);
  listBox->addLayout(rowsBox_);
  box->addWidget(list_);

  permission_ = new EmptyCard(
      QStringLiteral("checkmark.shield"), QStringLiteral("Let Quilvo adjust app audio"),
      QStringLiteral("macOS asks for System Audio Recording permission. It is only used to change volume live — "
                     "nothing is recorded or saved."),
      QStringLiteral("Open System Settings"), [] { sendTypeKeyValue("openPane", "pane", "audio"); },
      this);
  box->addWidget(permission_);
  none_ = new EmptyCard(QStringLiteral("waveform"), QStringLiteral("No apps are playing sound"),
                        QStringLiteral("Apps appear here as soon as they make a sound. Their volume is remembered."),
                        std::nullopt, {}, this);
  box->addWidget(none_);
  // Both cards start hidden, and the list shows until the first apply decides.
  permission_->hide();
  none_->hide();
}

void AppsSection::apply(const SoundView& v) {
  // Any other value of empty, or none at all, shows the list.
  const bool permission = v.empty && *v.empty == "permission";
  const bool none = v.empty && *v.empty == "none";
  permission_->setVisible(permission);
  none_->setVisible(none);
  list_->setVisible(!permission && !none);
  if (permission || none) {
    // No rows are kept behind a card.
    rows_.reconcile(
        rowsBox_, 0, std::vector<AppRow>{}, [](const AppRow& a) { return a.key; },
        [](const AppRow&) { return static_cast<AppRowView*>(nullptr); }, [](AppRowView&, const AppRow&) {});
    return;
  }
  std::vector<DeviceRow> outputs;
  // Only connected outputs reach the rows, and so their context menus.
  for (const DeviceRow& d : v.outputs)
    if (d.connected) outputs.push_back(d);
  rows_.reconcile(
      rowsBox_, 0, v.apps, [](const AppRow& a) { return a.key; },
      [&](const AppRow& a) {
        // A child created after its parent is shown stays hidden until it is shown explicitly,
        // hence show().
        auto* row = new AppRowView(store_, a, outputs, list_);
        row->show();
        return row;
      },
      [&](AppRowView& row, const AppRow& a) { row.apply(a, outputs); });
}

std::vector<AppRowView*> AppsSection::rows() const { return rows_.views(); }

int AppsSection::leastHeight(int width) const {
  // The whole height is height-for-width when wrapped texts make it depend on width, otherwise the
  // size hint; a visible card returns it unchanged.
  const int whole = hasHeightForWidth() ? heightForWidth(width) : sizeHint().height();
  if (!list_->isVisibleTo(this)) return whole;
  const QLayout* listBox = list_->layout();
  // Item 0 of the list's layout is the APPS header.
  int h = listBox->itemAt(0)->sizeHint().height();  // the header
  int rows = 0;
  // Counts at most two visible rows. The first is spaced from the header by the list spacing (10),
  // the second by the row spacing (12). A 14-high header and 40-high rows give 14 + 10 + 40 + 12 +
  // 40 = 116.
  for (int i = 0; i < rowsBox_->count() && rows < 2; ++i) {
    const QLayoutItem* item = rowsBox_->itemAt(i);
    // Hidden rows and items without a widget are skipped and not counted.
    if (!item->widget() || item->widget()->isHidden()) continue;
    h += (rows == 0 ? listBox->spacing() : rowsBox_->spacing()) + item->sizeHint().height();
    ++rows;
  }
  // Never more than the whole section asks for, which matters with fewer than two rows.
  return std::min(h, whole);
}

// Under height-for-width the minimum height is 0, so the scroll area relies on heightForWidth, not
// the narrowest wrapping.
QSize AppsSection::minimumSizeHint() const { return {0, hasHeightForWidth() ? 0 : sizeHint().height()}; }

}  // namespace quilvo_ui
