#pragma once
// The applications: one row per listed application under "APPS", or a card
// asking for the recording permission, or one saying nothing plays.
#include <QWidget>
#include <functional>
#include <optional>

#include "model/records.hpp"
#include "widgets/widgets.hpp"

class QVBoxLayout;

namespace quilvo_ui {

class Store;
class AppRowView;

class EmptyCard : public Surface {
  Q_OBJECT
 public:
  EmptyCard(const QString& symbol, const QString& title, const QString& detail, std::optional<QString> button,
            std::function<void()> action, QWidget* parent = nullptr);
  Text* titleText() const { return title_; }
  Text* detailText() const { return detail_; }
  PushButton* button() const { return button_; }

 private:
  Text* title_;
  Text* detail_;
  PushButton* button_ = nullptr;
};

class AppsSection : public QWidget {
  Q_OBJECT
 public:
  AppsSection(Store& store, QWidget* parent = nullptr);
  void apply(const SoundView& v);

  QWidget* list() const { return list_; }
  EmptyCard* permissionCard() const { return permission_; }
  EmptyCard* noAppsCard() const { return none_; }
  std::vector<AppRowView*> rows() const;

  // The panel's scroll area gives the section the larger of this and its
  // height for the width it is shown at. Wrapped texts at their narrowest
  // would claim a height far beyond that, leaving cards cut off below.
  QSize minimumSizeHint() const override;
  // The height the section keeps however little room the panel has: the
  // header and the first two rows, or a card whole.
  int leastHeight(int width) const;

 private:
  Store& store_;
  QWidget* list_;
  QVBoxLayout* rowsBox_;
  EmptyCard* permission_;
  EmptyCard* none_;
  KeyedRows<AppRowView> rows_;
};

}  // namespace quilvo_ui
