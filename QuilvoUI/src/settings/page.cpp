/*
 * Builds the page's margin-free column, which subclasses fill through column().
 */
#include "settings/page.hpp"

#include <QBoxLayout>

namespace quilvo_ui {

SettingsPage::SettingsPage(QWidget* parent) : QWidget(parent) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(8);
}

}  // namespace quilvo_ui
