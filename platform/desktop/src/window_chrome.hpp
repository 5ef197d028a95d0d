#pragma once
// What the application menu and the activation policy mean for this
// desktop's windows. There is no global menu bar: a window that asks for it
// (the "appMenuBar" property set to true before its first show) carries the
// application menu as its own menu bar. There is no Dock: the accessory
// policy keeps the application's ordinary windows out of the task bar and
// the window switcher (_NET_WM_STATE_SKIP_TASKBAR and _SKIP_PAGER on X11).
// Main thread only.
#include <QObject>
#include <QPointer>
#include <vector>

#include "platform/desktop/app.hpp"

class QMenu;
class QMenuBar;
class QWidget;

namespace platform::desktop {

class WindowChrome : public QObject {
 public:
  WindowChrome();
  // The realised application menu; its submenus go into every menu bar.
  void setMenu(QMenu* menu);
  void setPolicy(ActivationPolicy policy);
  ActivationPolicy policy() const { return policy_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void attachBar(QWidget* window);
  void fillBar(QMenuBar* bar) const;
  void applySkip(QWidget* window, bool mapped) const;

  QPointer<QMenu> menu_;
  ActivationPolicy policy_ = ActivationPolicy::Regular;
  std::vector<QPointer<QMenuBar>> bars_;
};

// Whether the policy keeps ordinary windows out of the task bar.
inline bool skips_taskbar(ActivationPolicy policy) { return policy != ActivationPolicy::Regular; }

}  // namespace platform::desktop
