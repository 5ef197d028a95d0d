/*
 * Shows the output and microphone priority lists as cards of device rows, and turns clicks, menu
 * choices and drags into events sent to the engine. DevicesPage feeds each RankedList the rows of
 * a state document, and the list reconciles one DeviceRowView per device uid while keeping its own
 * copy of the rows. A press and move on a row calls RankedList::beginDrag, which runs a blocking
 * drag whose JSON payload is tagged with the list's token; a drop on a row of the same list sends
 * "moveDevice". No control reorders itself: the new order and flags arrive only with the next
 * document, and settled tells the page when a drag or an open menu has ended.
 */
#include "settings/devices_page.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <atomic>

#include "bridge/bridge.hpp"
#include "look/palette.hpp"
#include "settings/controls.hpp"

namespace quilvo_ui {

namespace {

// "from" and "to" are positions in the list's current order; for example, Move Up on the third row
// sends from 2 to 1.
UiEvent move_event(bool input, int from, int to) {
  return UiEvent("moveDevice")
      .with("input", input)
      .with("from", static_cast<std::int64_t>(from))
      .with("to", static_cast<std::int64_t>(to));
}

// The list and device a drag payload names, when it is ours.
struct Payload {
  QString list;
  std::string uid;
};

// Returns no value for null data, a missing format, text that is not a JSON object, or an object
// whose "list" or "uid" is not a string, so any foreign drag reads as not ours.
std::optional<Payload> read_payload(const QMimeData* mime) {
  if (!mime || !mime->hasFormat(QString::fromLatin1(kDeviceMime))) return std::nullopt;
  const QJsonDocument doc = QJsonDocument::fromJson(mime->data(QString::fromLatin1(kDeviceMime)));
  if (!doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  if (!o.value(QStringLiteral("list")).isString() || !o.value(QStringLiteral("uid")).isString()) return std::nullopt;
  return Payload{o.value(QStringLiteral("list")).toString(), o.value(QStringLiteral("uid")).toString().toStdString()};
}

}  // namespace

// ---------------------------------------------------------------- row

DeviceRowView::DeviceRowView(RankedList& list, QWidget* parent) : QWidget(parent), list_(list) {
  // The line of controls sits over the divider with no margins, so the divider spans the card's
  // full width.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  line_ = new QWidget(this);
  auto* box = new QHBoxLayout(line_);
  box->setSpacing(12);
  pad(box, 9, 0, 9, 0);

  box->addWidget(new Symbol(QStringLiteral("line.3.horizontal"), 13, SymbolWeight::Regular, Palette::tertiary(),
                            QSize(), line_));
  rank_ = new Text(13, QFont::Bold, Palette::secondary(), Text::Lines::One, line_);
  rank_->setAlignment(Qt::AlignCenter);
  // A fixed width keeps the tile and name at the same x in every row.
  rank_->setFixedWidth(14);
  box->addWidget(rank_);
  auto* tile = new Surface(Palette::rowFill(), 6, line_);
  tile->setFixedSize(26, 26);
  auto* tileBox = new QHBoxLayout(tile);
  tileBox->setContentsMargins(0, 0, 0, 0);
  badge_ = new Symbol(QString(), 12, SymbolWeight::Regular, Palette::primary(), QSize(26, 26), tile);
  tileBox->addWidget(badge_);
  box->addWidget(tile);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(1);
  name_ = new Text(14, QFont::Normal, Palette::primary(), Text::Lines::One, line_);
  status_ = new Text(12, QFont::Normal, Palette::secondary(), Text::Lines::One, line_);
  texts->addWidget(name_);
  texts->addWidget(status_);
  box->addLayout(texts, 1);

  calls_ = new Pill(QStringLiteral("Preferred for calls"), Palette::green(), Palette::greenTint(), line_);
  never_ = new Pill(QStringLiteral("Never auto-select"), Palette::red(), Palette::redTint(), line_);
  box->addWidget(calls_);
  box->addWidget(never_);

  // The menu is filled each time it opens, from the row as last applied, so its checks and enabled
  // moves match the current document.
  menu_ = new MenuButton([this](QMenu& menu) { fillMenu(menu); }, line_);
  auto* menuBox = new QHBoxLayout(menu_);
  menuBox->setContentsMargins(0, 0, 0, 0);
  menuBox->addWidget(new Symbol(QStringLiteral("ellipsis.circle"), 14, SymbolWeight::Regular, Palette::secondary(),
                                QSize(20, 20), menu_));
  menu_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  menu_->setAccessibleName(QStringLiteral("Device options"));
  // A document held back while the menu was open is applied once it is gone.
  connect(menu_, &MenuButton::menuClosed, &list_, &RankedList::settled);
  box->addWidget(menu_);

  outer->addWidget(line_);
  divider_ = new Divider(Qt::Horizontal, this);
  outer->addWidget(divider_);
  // Every row is a drop target, and the list decides whether a drag may land.
  setAcceptDrops(true);
}

void DeviceRowView::apply(const DeviceRow& row, int index, int count) {
  row_ = row;
  index_ = index;
  count_ = count;
  rank_->setText(QString::number(row.rank));
  badge_->setName(qstr(row.symbol));
  name_->setText(qstr(row.name));
  // "Not connected" wins over the caption. A connected, selected row with caption "USB" reads "USB
  // · In use", and a selected row is green either way.
  if (!row.connected) {
    status_->setText(QStringLiteral("Not connected"));
  } else {
    status_->setText(qstr(row.caption) + (row.selected ? QStringLiteral(" · In use") : QString()));
  }
  status_->setColor(row.selected ? Palette::green() : Palette::secondary());
  calls_->setVisible(row.calls);
  never_->setVisible(row.never);
  // Only the last row hides its divider: with count 3, rows 0 and 1 show one and row 2 shows none.
  divider_->setVisible(index < count - 1);
}

void DeviceRowView::fillMenu(QMenu& menu) const {
  const bool input = list_.input();
  // Copies taken now let the actions run without touching this view, which a later document may
  // reapply while the menu is open; &menu as context drops the connections with the menu.
  const DeviceRow row = row_;
  const int i = index_;
  QAction* never = menu.addAction(QStringLiteral("Never Auto-Select"));
  never->setCheckable(true);
  never->setChecked(row.never);
  // "on" is the opposite of the model's flag, so it is the value asked for; the check mark stays
  // the model's until a new document sets it.
  QObject::connect(never, &QAction::triggered, &menu, [input, uid = row.uid, on = !row.never] {
    send(UiEvent("deviceNever").with("input", input).with("uid", uid).with("on", on));
  });
  // Only the output list offers the calls preference.
  if (!input) {
    QAction* calls = menu.addAction(QStringLiteral("Preferred for Calls"));
    calls->setCheckable(true);
    calls->setChecked(row.calls);
    QObject::connect(calls, &QAction::triggered, &menu, [uid = row.uid, on = !row.calls] {
      send(UiEvent("deviceCalls").with("input", false).with("uid", uid).with("on", on));
    });
  }
  menu.addSeparator();
  QAction* up = menu.addAction(QStringLiteral("Move Up"));
  up->setEnabled(i != 0);
  // Move Up is disabled on row 0, and max keeps "to" at 0 or more.
  QObject::connect(up, &QAction::triggered, &menu, [input, i] { send(move_event(input, i, std::max(i - 1, 0))); });
  QAction* down = menu.addAction(QStringLiteral("Move Down"));
  // Move Down is disabled on the last row, so "to" stays within count - 1.
  down->setEnabled(i != count_ - 1);
  QObject::connect(down, &QAction::triggered, &menu, [input, i] { send(move_event(input, i, i + 1)); });
}

void DeviceRowView::mousePressEvent(QMouseEvent* event) {
  // Every press is accepted, but only a left press arms a drag.
  if (event->button() == Qt::LeftButton) pressAt_ = event->position().toPoint();
  event->accept();
}

void DeviceRowView::mouseMoveEvent(QMouseEvent* event) {
  if (!pressAt_ || !(event->buttons() & Qt::LeftButton)) return;
  // A move shorter than the platform's drag distance in Manhattan length stays a click; with a
  // distance of 10, a move of 6 right and 3 down (9) starts nothing.
  if ((event->position().toPoint() - *pressAt_).manhattanLength() < QApplication::startDragDistance()) return;
  // This is cleared first because beginDrag blocks until the drag ends and this view may be
  // deleted by then, so nothing after it may touch members.
  pressAt_.reset();
  list_.beginDrag(index_);  // returns when the drag has ended; this row may be gone by then
}

void DeviceRowView::mouseReleaseEvent(QMouseEvent*) { pressAt_.reset(); }

void DeviceRowView::dragEnterEvent(QDragEnterEvent* event) {
  // Only the list's own running drag is accepted, so drags from the other list or from other
  // applications find no target here.
  if (list_.accepts(event->mimeData())) event->acceptProposedAction();
  else event->ignore();
}

void DeviceRowView::dragMoveEvent(QDragMoveEvent* event) {
  if (list_.accepts(event->mimeData())) event->acceptProposedAction();
  else event->ignore();
}

void DeviceRowView::dropEvent(QDropEvent* event) {
  // The view passes its own index as the target, and the list works out the source.
  if (list_.drop(index_, event->mimeData())) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

// ---------------------------------------------------------------- list

RankedList::RankedList(bool input, QWidget* parent) : Card(parent), input_(input) {
  // The shared atomic counter plus the process id give tokens such as "4200-1" and "4200-2", which
  // differ between the two lists and between running instances.
  static std::atomic<unsigned> serial{0};
  token_ = QStringLiteral("%1-%2").arg(QCoreApplication::applicationPid()).arg(++serial);
  // The empty row is box item 0; reconcile places device views from position 1 below it.
  empty_ = new SRow(QStringLiteral("No devices yet"), std::nullopt, true, this);
  box()->addWidget(empty_);
  // QDrag takes the mime data, exec blocks until a drop or a cancel, and deleteLater defers
  // deletion past the drag's own event loop.
  runner_ = [](QWidget* source, QMimeData* mime) {
    auto* drag = new QDrag(source);
    drag->setMimeData(mime);
    drag->setPixmap(source->grab());
    drag->exec(Qt::MoveAction);
    drag->deleteLater();
  };
}

// The rows are stored as sent and never reordered locally, so a successful drop shows only once
// the engine's next document arrives.
void RankedList::apply(const std::vector<DeviceRow>& rows) {
  rows_ = rows;
  empty_->setVisible(rows.empty());
  const int count = static_cast<int>(rows.size());
  // Whichever lambda handles a row bumps the one counter, so views get positions 0, 1, 2 in the
  // order reconcile visits them.
  int index = 0;
  views_.reconcile(
      box(), 1, rows, [](const DeviceRow& r) { return r.uid; },
      [&](const DeviceRow& r) {
        auto* view = new DeviceRowView(*this, this);
        view->apply(r, index++, count);
        view->show();  // at once, not on the next turn of the event loop
        return view;
      },
      [&](DeviceRowView& view, const DeviceRow& r) { view.apply(r, index++, count); });
}

// True while this list runs a drag or any row's menu is open, the times when a document is held
// back.
bool RankedList::busy() const {
  if (dragging_) return true;
  for (const auto& [key, view] : views_.rows)
    if (view->menuButton()->openMenu()) return true;
  return false;
}

QMimeData* RankedList::mimeFor(const std::string& uid) const {
  auto* mime = new QMimeData();
  QJsonObject o;
  o.insert(QStringLiteral("list"), token_);
  o.insert(QStringLiteral("uid"), QString::fromStdString(uid));
  // The JSON is compact, {"list":token,"uid":uid}, and read_payload parses it back; the caller
  // takes the returned object.
  mime->setData(QString::fromLatin1(kDeviceMime), QJsonDocument(o).toJson(QJsonDocument::Compact));
  return mime;
}

void RankedList::beginDrag(int index) {
  // An out-of-range index starts nothing.
  if (index < 0 || index >= static_cast<int>(rows_.size())) return;
  const std::string uid = rows_[static_cast<std::size_t>(index)].uid;
  dragging_ = uid;
  // The QPointer turns null if the list is deleted during the blocking drag, and then no member is
  // touched.
  QPointer<RankedList> self(this);
  QWidget* source = views_.rows[static_cast<std::size_t>(index)].second;
  runner_(source, mimeFor(uid));
  if (!self) return;
  // However the drag ended (dropped here, elsewhere, or cancelled), the
  // device it carried is no longer being dragged.
  dragging_.reset();
  // settled lets the page apply a document it held back while busy.
  emit settled();
}

bool RankedList::accepts(const QMimeData* mime) const {
  const auto payload = read_payload(mime);
  // Both the token and the uid must match. A row dragged from the outputs card onto the
  // microphones card carries the other token and is refused, and so is a payload whose drag has
  // already ended.
  return payload && payload->list == token_ && dragging_ && payload->uid == *dragging_;
}

bool RankedList::drop(int target, const QMimeData* mime) {
  if (!accepts(mime)) return false;
  int from = -1;
  // The source is looked up by uid in the rows as last applied, so a document applied mid-drag
  // still gives the right "from".
  for (std::size_t j = 0; j < rows_.size(); ++j)
    if (rows_[j].uid == *dragging_) {
      from = static_cast<int>(j);
      break;
    }
  // A drop on the row itself or of an unknown device is refused; dragging row 3 onto row 1 sends
  // from 3 to 1.
  if (from < 0 || from == target || target < 0 || target >= static_cast<int>(rows_.size())) return false;
  send(move_event(input_, from, target));
  // This is cleared at once, so a repeated drop of the same payload is refused; beginDrag clears
  // it again when the runner returns.
  dragging_.reset();
  return true;
}

// ---------------------------------------------------------------- page

DevicesPage::DevicesPage(QWidget* parent) : SettingsPage(parent) {
  // The output list gets input false, so its menu offers the calls entry; the microphone list gets
  // input true.
  auto* col = column();
  col->addWidget(new Heading(QStringLiteral("Output Priority"), this));
  col->addWidget(new Caption(QStringLiteral("When a device connects, Quilvo switches to the highest one on this list. "
                                            "A device you pick yourself always wins. Drag to reorder."),
                             this));
  outputs_ = new RankedList(false, this);
  col->addWidget(outputs_);
  col->addWidget(new Heading(QStringLiteral("Microphone Priority"), this));
  inputs_ = new RankedList(true, this);
  col->addWidget(inputs_);
  col->addWidget(new Heading(QStringLiteral("When a Device Disconnects"), this));
  auto* card = new Card(this);
  auto* fallbackRow = new SRow(QStringLiteral("Send Its Apps to the System Output"),
                               QStringLiteral("Apps routed to a device that goes away move back to the default "
                                              "output. Off: they stay silent until it returns."),
                               false);
  // Both switches start off until apply sets them from the document's settings.
  fallback_ = new SToggle("fallbackToSystem", false);
  fallbackRow->addControl(fallback_);
  auto* alertsRow = new SRow(QStringLiteral("Alert Sounds Follow the Output"), std::nullopt, true);
  alerts_ = new SToggle("alertsFollowOutput", false);
  alertsRow->addControl(alerts_);
  card->add(fallbackRow);
  card->add(alertsRow);
  col->addWidget(card);
  // Either list's settled is forwarded as the page's own.
  connect(outputs_, &RankedList::settled, this, &SettingsPage::settled);
  connect(inputs_, &RankedList::settled, this, &SettingsPage::settled);
}

void DevicesPage::apply(const SoundView& view) {
  outputs_->apply(view.outputs);
  inputs_->apply(view.inputs);
  fallback_->setOn(view.settings.fallbackToSystem);
  alerts_->setOn(view.settings.alertsFollowOutput);
}

// Only the two lists can make the page busy; the switches never do.
bool DevicesPage::busy() const { return outputs_->busy() || inputs_->busy(); }

}  // namespace quilvo_ui
