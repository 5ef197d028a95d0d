#pragma once
// The settings window's root view: the sidebar of pages, the page header and
// the chosen page in a scrolling column. Pages are built the first time they
// are shown and then updated in place from each state document.
#include <QObject>
#include <QString>
#include <QWidget>
#include <map>
#include <vector>

#include "widgets/widgets.hpp"

class QScrollArea;
class QVBoxLayout;

namespace quilvo_ui {

class AppChooser;
class SettingsPage;
class Store;

// Which page the window shows; outlives the window.
class SettingsNav : public QObject {
  Q_OBJECT
 public:
  explicit SettingsNav(QObject* parent = nullptr) : QObject(parent) {}
  const QString& page() const { return page_; }
  // Any text is taken; ids that name no page show the General page.
  void setPage(const QString& page);

 signals:
  void pageChanged(const QString& page);

 private:
  QString page_ = QStringLiteral("general");
};

// One row of the sidebar's page table.
struct PageInfo {
  const char* id;
  const char* title;
  const char* symbol;
  const char* color;  // "#RRGGBB", or null for the system grey
  const char* group;  // a label above the entry, or null
};
const std::vector<PageInfo>& settingsPages();

// A sidebar entry: icon tile and title on the blue fill while selected.
class SidebarEntry : public PlainButton {
  Q_OBJECT
 public:
  SidebarEntry(const PageInfo& page, QWidget* parent = nullptr);
  void setSelected(bool on);
  bool selected() const { return selected_; }
  Text* title() const { return title_; }

 private:
  Text* title_;
  bool selected_ = false;
};

class SettingsView : public QWidget {
  Q_OBJECT
 public:
  SettingsView(Store& store, SettingsNav& nav, AppChooser& chooser, QWidget* parent = nullptr);
  // The least size at which every page is shown whole. A window held
  // smaller by a small screen scrolls its page instead.
  static QSize leastSize();

  // The page shown now (built on demand); null before the first document.
  SettingsPage* currentPage() const;
  // The page for an id, built when first asked for.
  SettingsPage* page(const QString& id);
  Text* headerTitle() const { return header_; }
  Text* versionLine() const { return version_; }
  SidebarEntry* entry(const QString& id) const;
  QWidget* pageColumn() const { return column_; }
  QScrollArea* scrollArea() const { return scroll_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void refresh();
  void applyPage();
  static QString pageKey(const QString& id);

  Store& store_;
  SettingsNav& nav_;
  AppChooser& chooser_;
  std::map<QString, SidebarEntry*> entries_;
  std::map<QString, SettingsPage*> pages_;
  Text* version_;
  Text* header_;
  QScrollArea* scroll_;
  QWidget* column_;
  QVBoxLayout* pagesBox_;
};

}  // namespace quilvo_ui
