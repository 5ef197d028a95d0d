#pragma once
// A small desktop application framework over Qt: a builder with plugins set
// up in order, managed state looked up by type, a start-up hook, the run
// loop with its run events, the app menu, folders, exit and restart.
//
// Exit: an exit request carries a code (AppHandle::exit, restart) or none
// (the last window closed). The run-event handler sees every request and may
// prevent it; the loop ends on the first one let through, the handler then
// sees Exit, and App::run returns the code. The caller ends the process.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "platform/desktop/folders.hpp"
#include "platform/desktop/menu.hpp"

namespace platform::desktop {

// The application's identity and package information.
struct AppInfo {
  std::string identifier;  // names the application's folders
  std::string product_name;
  std::string version;  // package version text
  std::string authors;
  std::string description;
  std::string package_name;
};

enum class ActivationPolicy { Regular, Accessory, Prohibited };

struct RunEvent {
  enum class Kind { ExitRequested, Exit, Reopen };
  Kind kind = Kind::Exit;
  // ExitRequested: the code asked for; none when the loop would end on its
  // own (its last window closed).
  std::optional<int> code;

  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

struct MenuEvent {
  std::string id;
};

// Empty on success.
struct Status {
  std::string error;
  bool ok() const { return error.empty(); }
};

class AppCore;
class AppHandle;

using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
using MenuEventListener = std::function<void(const AppHandle&, const MenuEvent&)>;

// A cheap, copyable reference to the running application; valid on any
// thread. Methods that touch Qt objects say where they must be called.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  explicit operator bool() const { return core_ != nullptr; }

  const AppInfo& info() const;

  // Managed state, one value per type. Lookup gives null when none is
  // registered. manage() at run time keeps the first value and drops a
  // second one, returning false.
  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }
  template <typename T>
  bool manage(std::shared_ptr<T> value) const {
    return put_state(typeid(T), std::move(value));
  }

  // Asks the loop to end with `code` (any thread). The run-event handler
  // sees the request first.
  void exit(int code) const;
  // As exit(0), after which the caller of App::run restarts the process.
  void restart() const;
  // Queues `job` on the main thread; false when the loop has ended.
  bool run_on_main_thread(std::function<void()> job) const;

  // Regular lists the application's ordinary windows in the task bar and
  // window switcher; the others keep them out (there is no Dock here).
  Status set_activation_policy(ActivationPolicy policy) const;
  ActivationPolicy activation_policy() const;

  PathResult app_log_dir() const;
  PathResult app_data_dir() const;

  // The framework's default menu bar: the application menu (titled with the
  // product name: About, a separator, Quit) and a Window menu (Close Window).
  Menu default_menu() const;
  // Main thread. Makes `menu` the application's menu: the menu bar of every
  // window whose "appMenuBar" property is true when it is first shown.
  Status set_menu(Menu menu) const;
  std::optional<Menu> menu() const;
  void on_menu_event(MenuEventListener listener) const;
  // Main thread. What choosing the item with `id` does: the framework's own
  // items act, every other id goes to the listeners.
  void trigger_menu_item(const std::string& id) const;

  // The executable and arguments as the process was started (saved at
  // build, before anything could replace the file).
  const std::string& executable_path() const;
  const std::vector<std::string>& arguments() const;

  // Runs `fn` once the loop has ended and the Exit event was handled
  // (main thread); a restart runs these before it execs.
  void on_exit(std::function<void()> fn) const;

  AppCore* core() const { return core_.get(); }
  // For callbacks kept inside the application itself, which must not keep
  // it alive.
  std::weak_ptr<AppCore> weak() const { return core_; }

 private:
  std::shared_ptr<void> find_state(std::type_index type) const;
  bool put_state(std::type_index type, std::shared_ptr<void> value) const;

  std::shared_ptr<AppCore> core_;
};

struct Plugin {
  std::string name;
  // Called once, in registration order, on the main thread at build. An
  // error text fails the build.
  std::function<Status(AppHandle&)> setup;
};

struct RunOutcome {
  int code = 0;
  bool restart = false;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppHandle handle() const { return AppHandle(core_); }
  std::vector<std::string> plugin_names() const;

  // Runs the loop on the main thread until an exit request passes, calling
  // `handler` for every run event, then the exit hooks; returns the
  // requested code.
  RunOutcome run(RunEventHandler handler);

  // After run() (whose exit hooks have closed what the new process needs,
  // such as the single-instance socket): exec of the saved executable with
  // the saved arguments. Returns only when exec failed, with the reason.
  std::string restart_process();

 private:
  std::shared_ptr<AppCore> core_;
};

struct BuildResult {
  std::unique_ptr<App> app;
  std::string error;
};

class Builder {
 public:
  explicit Builder(AppInfo info);
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(Plugin plugin);
  // Registering a type twice is a programming error: fatal.
  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    manage_erased(typeid(T), std::move(value));
    return *this;
  }
  Builder& setup(std::function<void(AppHandle&)> hook);

  // Makes the Qt application when there is none, sets up the plugins in
  // order, then calls the start-up hook once. Error text when a plugin
  // failed.
  BuildResult build();

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> value);

  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Main thread, with the Qt application made. The application's icon, from
// PNG images of its sizes (what an application bundle would carry); windows
// and dialogs show it. An image that does not decode is skipped; none
// decoding is an error and leaves the icon as it was.
Status set_application_icon(const std::vector<std::vector<std::uint8_t>>& png_images);

}  // namespace platform::desktop
