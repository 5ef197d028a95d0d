/*
 * Builds the settings window's root view: a fixed-width sidebar with one entry per page, and a
 * scrolled content column that holds the pages. Pages are made on their first visit, kept in
 * pages_ and inserted above the column's stretch, and only the current one is shown. Navigation
 * and every new state document both lead to refresh, which updates the header, the sidebar
 * selection and the version line, then to applyPage. applyPage gives the document to the page
 * unless the page is busy; a busy page's settled signal runs applyPage again.
 */
#include "settings/settings_view.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>

#include "look/appearance.hpp"
#include "model/store.hpp"
#include "settings/about_page.hpp"
#include "settings/calls_page.hpp"
#include "settings/controls.hpp"
#include "settings/devices_page.hpp"
#include "settings/equalizer_page.hpp"
#include "settings/general_page.hpp"
#include "settings/permissions_page.hpp"

namespace quilvo_ui {

// Emits even when the page is unchanged, so choosing the current page again still refreshes and
// scrolls back to the top.
void SettingsNav::setPage(const QString& page) {
  page_ = page;
  emit pageChanged(page_);
}

// Sidebar order: id, title, symbol name, tile colour (null: system grey) and an optional group
// heading drawn above the entry.
const std::vector<PageInfo>& settingsPages() {
  static const std::vector<PageInfo> pages = {
      {"general", "General", "gearshape.fill", nullptr, nullptr},
      {"devices", "Devices", "hifispeaker.2.fill", "#2F6FE0", nullptr},
      {"calls", "Calls", "phone.fill", "#22A559", nullptr},
      {"equalizer", "Equalizer", "slider.vertical.3", "#7A5CF0", nullptr},
      {"permissions", "Permissions", "hand.raised.fill", "#E5484D", "Privacy"},
      {"about", "About", "info.circle.fill", "#4A86E0", nullptr},
  };
  return pages;
}

namespace {

// A widget filled with one colour of the window.
class Fill : public Surface {
 public:
  Fill(const DynamicColor& color, QWidget* parent = nullptr) : Surface(color, 0, parent) {}
};

// The scrolled content: its height follows from its width (wrapped texts),
// never from the narrowest width its texts could take, which would leave
// the scroll area a long empty tail.
// Its width, though, never drops below the page column's least, so a
// narrower view scrolls sideways instead of cutting the page.
class ScrollContent : public QWidget {
 public:
  // A height of 0 lets the scroll area size the content by its width alone; the view sets
  // leastWidth to the column's least width.
  QSize minimumSizeHint() const override { return {leastWidth, 0}; }
  int leastWidth = 0;
};

constexpr int kSidebarWidth = 220;
constexpr int kColumnInset = 24;  // at the page column's leading and trailing edges

// The narrowest page column: the equaliser page's least width plus 24 on each side.
int leastColumnWidth() { return 2 * kColumnInset + EqualizerPage::leastWidth(); }

}  // namespace

SidebarEntry::SidebarEntry(const PageInfo& page, QWidget* parent) : PlainButton(parent) {
  auto* box = new QHBoxLayout(this);
  box->setSpacing(10);
  pad(box, 6, 8, 6, 8);
  // A page with no colour, such as General, gets the system grey tile.
  const DynamicColor& tileColor = page.color ? SettingsColors::pageTile(page.color) : SettingsColors::systemGrey();
  auto* tile = new Surface(tileColor, 6, this);
  tile->setFixedSize(24, 24);
  auto* tileBox = new QHBoxLayout(tile);
  tileBox->setContentsMargins(0, 0, 0, 0);
  tileBox->addWidget(
      new Symbol(QString::fromUtf8(page.symbol), 12, SymbolWeight::Semibold, Fixed::white(), QSize(24, 24), tile));
  box->addWidget(tile);
  title_ = new Text(14, QFont::Medium, Palette::primary(), Text::Lines::One, this);
  title_->setText(QString::fromUtf8(page.title));
  box->addWidget(title_, 1);
  // The button also carries the page title as its own text and accessible name, besides the
  // visible Text child.
  setText(QString::fromUtf8(page.title));
  setAccessibleName(QString::fromUtf8(page.title));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Weight, colour and fill change together: a selected entry has white demibold text on a blue fill
// with radius 8; the others have medium primary text on a clear fill.
void SidebarEntry::setSelected(bool on) {
  selected_ = on;
  title_->setTextFont(14, on ? QFont::DemiBold : QFont::Medium);
  title_->setColor(on ? Fixed::white() : Palette::primary());
  setFill(on ? Palette::blue() : Fixed::clear(), 8);
}

QSize SettingsView::leastSize() {
  // A page taller than the window takes a scroll bar's width from the column.
  const int bar = QApplication::style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // Worked example: with a 15-pixel scroll bar and an equaliser least width W, the width is 220 +
  // 1 + 48 + W + 15, or 760 when that sum is smaller; the height is always 520.
  return {std::max(760, kSidebarWidth + 1 + leastColumnWidth() + bar), 520};
}

SettingsView::SettingsView(Store& store, SettingsNav& nav, AppChooser& chooser, QWidget* parent)
    : QWidget(parent), store_(store), nav_(nav), chooser_(chooser) {
  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // Sidebar.
  auto* sidebar = new Fill(SettingsColors::sidebar(), this);
  sidebar->setFixedWidth(kSidebarWidth);
  auto* side = new QVBoxLayout(sidebar);
  side->setSpacing(4);
  pad(side, 0, 10, 16, 10);
  auto* head = new QWidget(sidebar);
  auto* headBox = new QHBoxLayout(head);
  headBox->setSpacing(10);
  pad(headBox, 34, 8, 14, 8);
  headBox->addWidget(new BrandIcon(22, head));
  auto* name = new Text(17, QFont::DemiBold, Palette::primary(), Text::Lines::One, head);
  name->setText(QStringLiteral("Quilvo"));
  headBox->addWidget(name, 1);
  side->addWidget(head);
  // A group heading, such as Privacy above Permissions, goes before its page's entry.
  for (const PageInfo& page : settingsPages()) {
    if (page.group) {
      auto* group = new QWidget(sidebar);
      auto* groupBox = new QHBoxLayout(group);
      pad(groupBox, 14, 10, 4, 10);
      auto* label = new Text(12, QFont::Medium, Palette::tertiary(), Text::Lines::One, group);
      label->setText(QString::fromUtf8(page.group));
      groupBox->addWidget(label);
      side->addWidget(group);
    }
    auto* entry = new SidebarEntry(page, sidebar);
    const QString id = QString::fromUtf8(page.id);
    // A click only tells nav_; the page switch itself comes back through pageChanged and refresh.
    connect(entry, &QAbstractButton::clicked, this, [this, id] { nav_.setPage(id); });
    // Keyed by page id; refresh marks the selection through it and entry() reads it.
    entries_[id] = entry;
    side->addWidget(entry);
  }
  side->addStretch(1);
  auto* versionBox = new QHBoxLayout();
  pad(versionBox, 0, 10, 0, 10);
  version_ = new Text(11, QFont::Normal, Palette::tertiary(), Text::Lines::One, sidebar);
  versionBox->addWidget(version_);
  side->addLayout(versionBox);
  root->addWidget(sidebar);
  root->addWidget(new Divider(Qt::Vertical, this));

  // Content column.
  auto* content = new QVBoxLayout();
  content->setSpacing(0);
  auto* header = new QWidget(this);
  header->setFixedHeight(52);
  auto* headerBox = new QHBoxLayout(header);
  pad(headerBox, 0, 24, 0, 24);
  header_ = new Text(18, QFont::Bold, Palette::primary(), Text::Lines::One, header);
  headerBox->addWidget(header_, 1);
  content->addWidget(header);
  content->addWidget(new Divider(Qt::Horizontal, this));
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->viewport()->setAutoFillBackground(false);
  auto* inner = new ScrollContent();
  inner->leastWidth = leastColumnWidth();
  inner->setAutoFillBackground(false);
  auto* innerRow = new QHBoxLayout(inner);
  innerRow->setContentsMargins(0, 0, 0, 0);
  column_ = new QWidget(inner);
  // The column grows to at most 680 wide; the stretch added after it takes any extra width, so the
  // column stays at the leading edge.
  column_->setMaximumWidth(680);
  pagesBox_ = new QVBoxLayout(column_);
  pagesBox_->setSpacing(8);
  pad(pagesBox_, 20, kColumnInset, 32, kColumnInset);
  // This stretch stays last: pages are inserted at index 0, above it, so a short page sits at the
  // top.
  pagesBox_->addStretch(1);
  innerRow->addWidget(column_, 1);
  innerRow->addStretch(0);
  scroll_->setWidget(inner);
  inner->setAutoFillBackground(false);  // setWidget turns it on; the view paints behind
  content->addWidget(scroll_, 1);
  root->addLayout(content, 1);

  connect(&nav_, &SettingsNav::pageChanged, this, [this] {
    refresh();
    // Another page opens at its top, not at the last page's offset.
    scroll_->verticalScrollBar()->setValue(0);
  });
  // Every new state document refreshes the view, which re-applies the current page unless it is
  // busy.
  connect(&store_, &Store::viewChanged, this, &SettingsView::refresh);
  connect(&AppearanceManager::shared(), &AppearanceManager::appearanceChanged, this, [this] {
    // Repaints every descendant, so colours resolved at paint time follow the new appearance.
    for (QWidget* w : findChildren<QWidget*>()) w->update();
    update();
  });
  // The first refresh builds and applies the current page when a document is already there.
  refresh();
}

// Unknown ids fall back to general; "foo", for example, gives the General page.
QString SettingsView::pageKey(const QString& id) {
  for (const PageInfo& p : settingsPages())
    if (id == QLatin1String(p.id)) return id;
  return QStringLiteral("general");
}

SettingsPage* SettingsView::page(const QString& id) {
  const QString key = pageKey(id);
  // A page is built on its first visit only and reused after that.
  if (auto it = pages_.find(key); it != pages_.end()) return it->second;
  SettingsPage* page = nullptr;
  if (key == QLatin1String("devices")) page = new DevicesPage(column_);
  else if (key == QLatin1String("calls")) page = new CallsPage(chooser_, column_);
  else if (key == QLatin1String("equalizer")) page = new EqualizerPage(store_, column_);
  else if (key == QLatin1String("permissions")) page = new PermissionsPage(column_);
  else if (key == QLatin1String("about")) page = new AboutPage(column_);
  else page = new GeneralPage(column_);
  // Hidden until applyPage chooses to show it.
  page->hide();
  pagesBox_->insertWidget(0, page);
  // A page that held a document back takes the latest one once it is free.
  connect(page, &SettingsPage::settled, this, [this, page] {
    // Only the page on screen re-applies; a page that settles after being left waits for its next
    // visit.
    if (page == currentPage()) applyPage();
  });
  pages_[key] = page;
  return page;
}

SettingsPage* SettingsView::currentPage() const {
  // With no state document no page counts as current, even one already built.
  if (!store_.view()) return nullptr;
  auto it = pages_.find(pageKey(nav_.page()));
  return it == pages_.end() ? nullptr : it->second;
}

SidebarEntry* SettingsView::entry(const QString& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

// An unknown id leaves the header empty and no entry selected, while applyPage still shows General
// through pageKey.
void SettingsView::refresh() {
  const QString& id = nav_.page();
  QString title;
  for (const PageInfo& p : settingsPages())
    if (id == QLatin1String(p.id)) {
      title = QString::fromUtf8(p.title);
      break;
    }
  header_->setText(title);
  for (auto& [key, entry] : entries_) entry->setSelected(key == id);
  const auto& view = store_.view();
  // Without a document the line reads just "Quilvo ".
  version_->setText(QStringLiteral("Quilvo ") + (view ? qstr(view->settingsExtra.version) : QString()));
  applyPage();
}

void SettingsView::applyPage() {
  const auto& view = store_.view();
  // With no document every built page is hidden and none is shown.
  SettingsPage* shown = view ? page(nav_.page()) : nullptr;
  for (auto& [key, p] : pages_)
    if (p != shown) p->hide();
  if (!shown) return;
  // Held back while the user is dragging, in a menu or in a dialog: the
  // page's `settled` brings the latest document then.
  if (!shown->busy()) shown->apply(*view);
  // Shown even while busy, so the page stays on screen with the content it already had.
  shown->show();
}

void SettingsView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Fills the background behind the sidebar and the transparent scroll area, with the colour
  // resolved against this widget on each paint.
  p.fillRect(rect(), SettingsColors::background().resolve(this));
}

}  // namespace quilvo_ui
