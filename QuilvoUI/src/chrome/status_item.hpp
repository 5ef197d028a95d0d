#pragma once
#include <QObject>
class QMenu;
namespace quilvo_ui {
class StatusItem : public QObject {
  Q_OBJECT
};
}  // namespace quilvo_ui
