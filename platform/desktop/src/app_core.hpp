#pragma once
// The application's shared core behind every AppHandle.
#include <QObject>
#include <QPointer>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/desktop/app.hpp"

class QApplication;
class QMenu;

namespace platform::desktop {

class WindowChrome;

class AppCore {
 public:
  explicit AppCore(AppInfo info) : info(std::move(info)) {}

  const AppInfo info;

  std::mutex state_mu;
  std::map<std::type_index, std::shared_ptr<void>> states;

  std::mutex mu;  // guards the fields below up to the main-thread-only ones
  ActivationPolicy policy = ActivationPolicy::Regular;
  std::optional<Menu> menu;
  std::vector<MenuEventListener> menu_listeners;
  std::vector<std::function<void()>> exit_hooks;
  QPointer<QObject> receiver;  // lives on the main thread; null once the loop is gone
  bool accepting = false;      // jobs are taken

  std::string executable;
  std::vector<std::string> arguments;
  std::vector<std::string> plugin_names;

  // Main thread only.
  RunEventHandler handler;
  bool exiting = false;
  int exit_code = 0;
  bool restart = false;
  std::unique_ptr<QMenu> qmenu;
  std::unique_ptr<WindowChrome> chrome;  // made at build, with the Qt application
  std::unique_ptr<QApplication> owned_app;

  void request_exit(const AppHandle& self, std::optional<int> code, bool restart);
};

}  // namespace platform::desktop
