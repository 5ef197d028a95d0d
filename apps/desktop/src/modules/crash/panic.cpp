/*
 * Routes fatal errors into one panic path. panic() and the terminate handler both build a
 * PanicInfo and call run_panic, which runs the current hook once and then aborts. The hook lives
 * in a leaked, mutex-guarded cell shared by the whole process. set_panic_hook and take_panic_hook
 * swap it, and current_hook hands out a shared_ptr copy, so a running hook stays alive even if
 * another thread replaces it. A thread-local flag turns a panic raised inside a hook into an
 * immediate abort. The file also formats the default stderr report and turns the current stack
 * into symbolized text.
 */
#include "quilvo/crash/panic.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/console.hpp"

namespace quilvo::crash {
namespace {

// The text message_text reports when a PanicInfo carries no message, e.g. after a terminate caused
// by a thrown int.
constexpr std::string_view kNonString = "non-string panic payload";

// The process-wide hook cell. Leaked on purpose: a panic during static
// destruction must still find it.
struct HookCell {
  std::mutex mu;
  // Null until first read. current_hook and take_panic_hook fill it with the default, so null and
  // the default behave the same.
  std::shared_ptr<const PanicHook> hook;
};

HookCell& hook_cell() {
  static auto* cell = new HookCell;
  return *cell;
}

std::shared_ptr<const PanicHook> default_hook() { return std::make_shared<const PanicHook>(default_panic_report); }

// Returns a copy taken under the lock. run_panic calls the hook after the lock is released, so a
// hook that calls set_panic_hook does not deadlock.
std::shared_ptr<const PanicHook> current_hook() {
  auto& cell = hook_cell();
  std::lock_guard lock(cell.mu);
  if (!cell.hook) cell.hook = default_hook();
  return cell.hook;
}

// Uses write(2) directly with no stdio buffering. It retries on EINTR, moves past partial writes,
// and stops silently on any other error.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Our own abort is not a fatal signal from elsewhere: the signal writer must
// not add a second crash.log entry for it.
[[noreturn]] void abort_now() {
  platform::drain_console();
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// Kept per thread, so a panic on one thread does not make a concurrent panic on another thread
// abort early. It is never cleared, because run_panic does not return.
thread_local bool t_panicking = false;

[[noreturn]] void run_panic(const PanicInfo& info) {
  // A second panic on the same thread, e.g. one raised from inside the hook, skips the hook
  // entirely instead of recursing.
  if (t_panicking) {
    write_stderr("thread panicked while processing a panic, aborting\n");
    abort_now();
  }
  t_panicking = true;
  // The hook is fetched after the flag is set, so a hook that panics lands in the branch above.
  const auto hook = current_hook();
  try {
    (*hook)(info);
  } catch (...) {
    // A hook that throws still ends in the abort below.
  }
  abort_now();
}

// Recovers a message by rethrowing the active exception. std::exception gives what(), and
// std::string or a non-null const char* gives its text. Any other type leaves the message empty,
// so message_text reports kNonString.
[[noreturn]] void on_terminate() noexcept {
  std::string text;
  bool is_text = false;
  if (const auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      text = e.what();
      is_text = true;
    } catch (const std::string& s) {
      text = s;
      is_text = true;
    } catch (const char* s) {
      if (s != nullptr) {
        text = s;
        is_text = true;
      }
    } catch (...) {
    }
  } else {
    text = "std::terminate called without an active exception";
    is_text = true;
  }
  PanicInfo info;
  if (is_text) info.message = text;
  run_panic(info);
}

std::string thread_name() {
  char name[32] = {};
  // On Linux, pthread_getname_np needs a buffer of at least 16 bytes. A failure or an empty name
  // gives "<unnamed>".
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  return name;
}

}  // namespace

// Gives file:line:column, e.g. "src/a.cpp:12:5", or "unknown" when there is no location;
// on_terminate never sets one.
std::string location_text(const PanicInfo& info) {
  if (!info.location) return "unknown";
  return fmt::format("{}:{}:{}", info.location->file, info.location->line, info.location->column);
}

std::string message_text(const PanicInfo& info) { return std::string(info.message.value_or(kNonString)); }

// Puts the default in the cell and returns the previous hook as a callable. The lambda captures
// the shared_ptr, so the hook outlives its removal from the cell. An empty cell means the default
// was in effect.
PanicHook take_panic_hook() {
  auto& cell = hook_cell();
  std::shared_ptr<const PanicHook> taken;
  {
    std::lock_guard lock(cell.mu);
    taken = std::exchange(cell.hook, default_hook());
  }
  if (!taken) return default_panic_report;
  return [taken](const PanicInfo& info) { (*taken)(info); };
}

void set_panic_hook(PanicHook hook) {
  // An empty std::function is stored as the default, so run_panic never calls an empty function.
  auto next = hook ? std::make_shared<const PanicHook>(std::move(hook)) : default_hook();
  auto& cell = hook_cell();
  std::lock_guard lock(cell.mu);
  cell.hook = std::move(next);
}

void default_panic_report(const PanicInfo& info) {
  // The whole text is formatted first and then written with one write loop, e.g. "thread 'main'
  // panicked at src/a.cpp:12:5:\nboom\n".
  write_stderr(fmt::format("thread '{}' panicked at {}:\n{}\n", thread_name(), location_text(info), message_text(info)));
}

void panic(std::string_view message, SourceLocation where) {
  PanicInfo info;
  info.message = message;
  info.location = PanicLocation{where.file, where.line, where.column};
  run_panic(info);
}

void route_terminate_to_panic() { std::set_terminate(on_terminate); }

std::string capture_backtrace() {
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  std::string out;
  for (int i = 0; i < count; ++i) {
    const auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
    Dl_info dl{};
    std::string function = "??";
    std::string module = "??";
    std::uintptr_t module_offset = 0;
    if (::dladdr(frames[i], &dl) != 0) {
      if (dl.dli_fname != nullptr && dl.dli_fname[0] != '\0') module = dl.dli_fname;
      module_offset = addr - reinterpret_cast<std::uintptr_t>(dl.dli_fbase);
      if (dl.dli_sname != nullptr) {
        int status = 0;
        // __cxa_demangle returns memory from malloc, and free releases it. A nonzero status means
        // the name is not a mangled C++ name, e.g. a C symbol, and the raw name is kept.
        std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(dl.dli_sname, nullptr, nullptr, &status),
                                                              &std::free);
        function = status == 0 && demangled ? demangled.get() : dl.dli_sname;
        function += fmt::format("+0x{:x}", addr - reinterpret_cast<std::uintptr_t>(dl.dli_saddr));
      }
    }
    // {:<3} pads frame numbers to three columns, so the addresses line up up to frame 999.
    out += fmt::format("  #{:<3} 0x{:016x} in {} ({}+0x{:x})\n", i, addr, function, module, module_offset);
  }
  if (!out.empty()) out.pop_back();  // the entry's format adds the last line end
  return out;
}

}  // namespace quilvo::crash
