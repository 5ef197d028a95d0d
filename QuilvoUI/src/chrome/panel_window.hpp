#pragma once
#include <QWidget>
namespace quilvo_ui {
class PanelWindow : public QWidget {
  Q_OBJECT
};
}  // namespace quilvo_ui
