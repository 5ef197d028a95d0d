/*
 * Builds, runs and tears down the desktop application over Qt. Builder::build makes the shared
 * AppCore (executable and arguments read from /proc), the Qt application when none exists, the
 * window chrome and a receiver QObject through which run_on_main_thread queues jobs; it then
 * installs the default menu, sets up the plugins in order and calls the start-up hook. Exit
 * requests from the framework (exit, restart, the last window closing) meet in
 * AppCore::request_exit on the main thread. App::run then delivers Exit, stops taking jobs and
 * runs the exit hooks. App's destructor takes the pieces down, the owned Qt application last.
 */
#include "platform/desktop/app.hpp"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "app_core.hpp"
#include "platform/console.hpp"
#include "window_chrome.hpp"

namespace platform::desktop {
namespace {

// readlink does not add a terminating NUL, and a result that fills the whole buffer may be cut
// short, so it counts as unknown; an empty path makes restart_process refuse.
std::string read_executable() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// cmdline holds each argument followed by a NUL: "app\0--x\0" gives {"app", "--x"}, and "a\0\0"
// keeps the empty second argument. A last piece without a NUL is kept only when not empty.
std::vector<std::string> read_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Submenus become child QMenus of `into`, so the top-level QMenu owns the whole tree and its
// actions.
void realise(QMenu& into, const std::vector<MenuItem>& items, const AppHandle& app) {
  for (const MenuItem& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        into.addSeparator();
        break;
      case MenuItem::Kind::Submenu:
        realise(*into.addMenu(QString::fromStdString(item.text)), item.children, app);
        break;
      case MenuItem::Kind::Item: {
        QString label = QString::fromStdString(item.text);
        label.replace(QLatin1Char('&'), QStringLiteral("&&"));  // data, not a mnemonic
        QAction* action = into.addAction(label);
        action->setEnabled(item.enabled);
        if (item.accelerator) {
          if (auto portable = portable_accelerator(*item.accelerator)) {
            action->setShortcut(QKeySequence::fromString(QString::fromStdString(*portable), QKeySequence::PortableText));
            // Close Window acts only in a window carrying the menu; every other shortcut works
            // wherever the application has focus.
            action->setShortcutContext(item.id == kMenuCloseWindow ? Qt::WindowShortcut : Qt::ApplicationShortcut);
          }
        }
        // The id is copied into the lambda because `item` belongs to a Menu that set_menu moves
        // into the core afterwards.
        const std::string id = item.id;
        QObject::connect(action, &QAction::triggered, action, [app, id] { app.trigger_menu_item(id); });
        break;
      }
    }
  }
}

}  // namespace

// ---- AppCore ----

void AppCore::request_exit(const AppHandle& self, std::optional<int> code, bool wants_restart) {
  // The first request let through sets `exiting`; later ones are ignored and never reach the
  // handler. A prevented request changes nothing, and no code counts as 0.
  if (exiting) return;
  RunEvent event;
  event.kind = RunEvent::Kind::ExitRequested;
  event.code = code;
  if (handler) handler(self, event);
  if (event.exit_prevented()) return;
  exiting = true;
  exit_code = code.value_or(0);
  restart = wants_restart;
  QCoreApplication::exit(exit_code);
}

// ---- AppHandle ----

const AppInfo& AppHandle::info() const { return core_->info; }

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  std::lock_guard lk(core_->state_mu);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

// emplace never replaces: a second value for a type is dropped and false returned.
bool AppHandle::put_state(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lk(core_->state_mu);
  return core_->states.emplace(type, std::move(value)).second;
}

void AppHandle::exit(int code) const {
  // Queued: before the loop runs, QCoreApplication::exit would be lost.
  const AppHandle self = *this;
  (void)run_on_main_thread([self, code] { self.core_->request_exit(self, code, false); });
}

void AppHandle::restart() const {
  const AppHandle self = *this;
  (void)run_on_main_thread([self] { self.core_->request_exit(self, 0, true); });
}

// The check and the post happen under `mu`, so App's destructor cannot delete the receiver in
// between. A queued call runs later on the receiver's (main) thread, even when posted from the
// main thread itself.
bool AppHandle::run_on_main_thread(std::function<void()> job) const {
  if (!core_) return false;
  std::lock_guard lk(core_->mu);
  if (!core_->accepting || core_->receiver.isNull()) return false;
  return QMetaObject::invokeMethod(core_->receiver.data(), std::move(job), Qt::QueuedConnection);
}

Status set_application_icon(const std::vector<std::vector<std::uint8_t>>& png_images) {
  QIcon icon;
  for (const auto& png : png_images) {
    QPixmap image;
    // Empty images are skipped, and so is anything longer than int's maximum.
    if (png.empty() || png.size() > std::size_t(std::numeric_limits<int>::max())) continue;
    if (image.loadFromData(png.data(), static_cast<uint>(png.size()), "PNG")) icon.addPixmap(image);
  }
  if (icon.isNull()) return {"no icon image could be read"};
  QApplication::setWindowIcon(icon);
  return {};
}

// The policy is stored first, so activation_policy reports it at once even while its application
// to the windows waits in the queue.
Status AppHandle::set_activation_policy(ActivationPolicy policy) const {
  {
    std::lock_guard lk(core_->mu);
    core_->policy = policy;
  }
  // The windows are the main thread's; from elsewhere the change is queued.
  std::weak_ptr<AppCore> weak = core_;
  // The queued job holds only a weak pointer, so it does nothing once the core or its chrome is
  // gone.
  auto apply = [weak, policy] {
    if (auto core = weak.lock(); core && core->chrome) core->chrome->setPolicy(policy);
  };
  // Before the Qt application exists there is no main thread to compare with, so the change is
  // queued through run_on_main_thread.
  const QCoreApplication* qt = QCoreApplication::instance();
  if (qt && QThread::currentThread() == qt->thread()) {
    apply();
  } else {
    (void)run_on_main_thread(apply);
  }
  return {};
}

ActivationPolicy AppHandle::activation_policy() const {
  std::lock_guard lk(core_->mu);
  return core_->policy;
}

PathResult AppHandle::app_log_dir() const {
  return desktop::app_log_dir(core_->info.identifier, FolderEnvironment::from_process());
}

PathResult AppHandle::app_data_dir() const {
  return desktop::app_data_dir(core_->info.identifier, FolderEnvironment::from_process());
}

Menu AppHandle::default_menu() const {
  const std::string& name = core_->info.product_name;
  Menu m;
  m.items.push_back(MenuItem::submenu(name, {MenuItem::item(kMenuAbout, "About " + name), MenuItem::separator(),
                                             MenuItem::item(kMenuQuit, "Quit " + name, true, "CmdOrCtrl+Q")}));
  m.items.push_back(MenuItem::submenu("Window", {MenuItem::item(kMenuCloseWindow, "Close Window", true, "CmdOrCtrl+W")}));
  return m;
}

Status AppHandle::set_menu(Menu menu) const {
  // The Qt menu is built outside the lock; assigning it under the lock destroys the previous QMenu
  // and its actions.
  auto qmenu = std::make_unique<QMenu>();
  realise(*qmenu, menu.items, *this);
  QMenu* shown = qmenu.get();
  {
    std::lock_guard lk(core_->mu);
    core_->menu = std::move(menu);
    core_->qmenu = std::move(qmenu);
  }
  if (core_->chrome) core_->chrome->setMenu(shown);
  return {};
}

std::optional<Menu> AppHandle::menu() const {
  std::lock_guard lk(core_->mu);
  return core_->menu;
}

void AppHandle::on_menu_event(MenuEventListener listener) const {
  std::lock_guard lk(core_->mu);
  core_->menu_listeners.push_back(std::move(listener));
}

void AppHandle::trigger_menu_item(const std::string& id) const {
  if (id == kMenuQuit) {
    // The framework's own quit: an explicit exit with code 0.
    exit(0);
    return;
  }
  if (id == kMenuCloseWindow) {
    if (QWidget* w = QApplication::activeWindow()) w->close();
    return;
  }
  if (id == kMenuAbout) {
    // The box belongs to the window whose menu bar it came from and is modal
    // to that window alone, without a loop of its own: a parentless modal
    // box, or exec(), would hold every window of the program, the status
    // item's and the panel's too. Without such a window it holds nothing.
    QWidget* from = QApplication::activeWindow();
    // Only a window that carries the menu bar may own the box; any other active window is ignored.
    if (from && !from->property("appMenuBar").toBool()) from = nullptr;
    auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString("About " + core_->info.product_name),
                                QString::fromStdString(core_->info.product_name + " " + core_->info.version),
                                QMessageBox::Ok, from);
    box->setTextFormat(Qt::PlainText);
    // Opened or shown without exec(), the box deletes itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (from) {
      box->open();
    } else {
      box->setWindowModality(Qt::NonModal);
      box->show();
    }
    return;
  }
  // Listeners are copied and called outside the lock, so one may register another listener or set
  // the menu without deadlocking on `mu`.
  std::vector<MenuEventListener> listeners;
  {
    std::lock_guard lk(core_->mu);
    listeners = core_->menu_listeners;
  }
  for (const auto& l : listeners) l(*this, MenuEvent{id});
}

const std::string& AppHandle::executable_path() const { return core_->executable; }
const std::vector<std::string>& AppHandle::arguments() const { return core_->arguments; }

void AppHandle::on_exit(std::function<void()> fn) const {
  std::lock_guard lk(core_->mu);
  core_->exit_hooks.push_back(std::move(fn));
}

// ---- App ----

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

// Turning off `accepting` and clearing the receiver under the lock makes run_on_main_thread refuse
// from here on. Deleting the receiver drops the jobs still queued for it. The chrome, which was
// handed the menu, goes before the menu. The owned QApplication goes after every Qt object.
App::~App() {
  QObject* receiver = nullptr;
  std::unique_ptr<QMenu> qmenu;
  {
    std::lock_guard lk(core_->mu);
    core_->accepting = false;
    receiver = core_->receiver.data();
    core_->receiver = nullptr;
    qmenu = std::move(core_->qmenu);
  }
  delete receiver;
  core_->chrome.reset();
  qmenu.reset();
  core_->handler = nullptr;
  core_->owned_app.reset();
}

std::vector<std::string> App::plugin_names() const { return core_->plugin_names; }

RunOutcome App::run(RunEventHandler handler) {
  core_->handler = std::move(handler);
  // exec returns the code given to QCoreApplication::exit by request_exit, or whatever code ended
  // the loop otherwise.
  const int rc = QApplication::exec();
  if (!core_->exiting) {
    // Ended by something outside the framework (qApp->quit()).
    core_->exiting = true;
    core_->exit_code = rc;
  }
  RunEvent exit_event;
  exit_event.kind = RunEvent::Kind::Exit;
  exit_event.code = core_->exit_code;
  // The handler may call prevent_exit here, but nothing checks it: the loop has already ended.
  if (core_->handler) core_->handler(handle(), exit_event);
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(core_->mu);
    core_->accepting = false;
    // Hooks are moved out under the lock and run outside it, so a hook may call AppHandle methods
    // that take `mu`; clear leaves the moved-from vector known empty.
    hooks = std::move(core_->exit_hooks);
    core_->exit_hooks.clear();
  }
  for (const auto& h : hooks) h();
  return {core_->exit_code, core_->restart};
}

std::string App::restart_process() {
  if (core_->executable.empty()) return "the executable's path is unknown";
  std::vector<std::string> args = core_->arguments;
  // With the saved arguments unknown, the executable path serves as argv[0].
  if (args.empty()) args.push_back(core_->executable);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // exec replaces the process image without flushing stdio, so buffered output is written first.
  std::fflush(nullptr);
  const platform::InheritedConsole console;
  ::execv(core_->executable.c_str(), argv.data());
  // execv returns only on failure, with errno set.
  return std::string("exec ") + core_->executable + ": " + std::strerror(errno);
}

// ---- Builder ----

struct Builder::Parts {
  AppInfo info;
  std::vector<Plugin> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::function<void(AppHandle&)> setup;
};

Builder::Builder(AppInfo info) : parts_(std::make_unique<Parts>()) { parts_->info = std::move(info); }
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}

void Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  // Build-time registration is fatal on a duplicate, unlike AppHandle::manage at run time, which
  // keeps the first value.
  if (!parts_->states.emplace(type, std::move(value)).second) {
    // A second registration of one type is a programming error.
    std::fprintf(stderr, "managed state registered twice: %s\n", type.name());
    std::abort();
  }
}

Builder& Builder::setup(std::function<void(AppHandle&)> hook) {
  parts_->setup = std::move(hook);
  return *this;
}

BuildResult Builder::build() {
  auto core = std::make_shared<AppCore>(parts_->info);
  core->executable = read_executable();
  core->arguments = read_arguments();
  if (QCoreApplication::instance() == nullptr) {
    // Qt keeps references to these for the application's life.
    static int argc = 1;
    // The program name is argv[0] as started, else the package name.
    static std::string name = core->arguments.empty() ? parts_->info.package_name : core->arguments.front();
    static char* argv[] = {name.data(), nullptr};
    core->owned_app = std::make_unique<QApplication>(argc, argv);
  }
  QCoreApplication::setApplicationName(QString::fromStdString(parts_->info.product_name));
  QCoreApplication::setApplicationVersion(QString::fromStdString(parts_->info.version));
  QGuiApplication::setDesktopFileName(QString::fromStdString(parts_->info.identifier));
  core->chrome = std::make_unique<WindowChrome>();
  // A tray application has no last window: closing one is an exit request
  // without a code, which the run-event handler may refuse.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  {
    std::lock_guard lk(core->mu);
    // The receiver lives on the thread that runs build; run_on_main_thread posts to it, and it is
    // the context of the lastWindowClosed connection, which ends when it is deleted.
    core->receiver = new QObject();
    core->accepting = true;
  }
  // State registered with the builder is in place before any plugin runs, so plugin setups can
  // look it up.
  core->states = std::move(parts_->states);
  AppHandle handle(core);
  // The last window closing asks for an exit with no code, which the run-event handler may
  // prevent.
  QObject::connect(qApp, &QGuiApplication::lastWindowClosed, core->receiver.data(),
                   [handle] { handle.core()->request_exit(handle, std::nullopt, false); });

  // The App exists before the plugins run, so a failed build destroys it and its destructor takes
  // down the receiver, chrome and owned Qt application.
  auto app = std::make_unique<App>(core);
  // The framework's default menu stands until the application sets its own.
  (void)handle.set_menu(handle.default_menu());
  for (Plugin& p : parts_->plugins) {
    // A name is recorded even for a plugin without setup. A failure stops the loop, so later
    // plugins and the start-up hook never run.
    core->plugin_names.push_back(p.name);
    if (!p.setup) continue;
    Status s = p.setup(handle);
    if (!s.ok()) return {nullptr, "plugin " + p.name + ": " + s.error};
  }
  if (parts_->setup) parts_->setup(handle);
  return {std::move(app), {}};
}

}  // namespace platform::desktop
