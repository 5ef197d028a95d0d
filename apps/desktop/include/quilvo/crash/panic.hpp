#pragma once
// The process's one panic path. A panic is fatal: `panic` (or an uncaught
// exception, through std::terminate) runs the installed hook chain once on the
// panicking thread and then aborts. Hooks wrap each other: whoever installs a
// hook takes the previous one and calls it from its own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace quilvo::crash {

// Where `panic` was called, taken from std::source_location; clang 14 (the
// fuzz build) cannot provide that with libstdc++, so there its builtins
// stand in.
struct SourceLocation {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;

#if defined(__cpp_lib_source_location)
  static constexpr SourceLocation current(std::source_location where = std::source_location::current()) noexcept {
    return {where.file_name(), where.line(), where.column()};
  }
#else
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), std::uint32_t line = __builtin_LINE(),
                                          std::uint32_t column = __builtin_COLUMN()) noexcept {
    return {file, line, column};
  }
#endif
};

struct PanicLocation {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct PanicInfo {
  std::optional<std::string_view> message;  // absent when the payload was not text
  std::optional<PanicLocation> location;    // absent when unknown (uncaught exceptions)
};

// "file:line:column", or "unknown".
std::string location_text(const PanicInfo& info);
// The panic's text, or "non-string panic payload".
std::string message_text(const PanicInfo& info);

using PanicHook = std::function<void(const PanicInfo&)>;

// Takes the installed hook out and leaves the default one in its place.
PanicHook take_panic_hook();
// Installs `hook` (an empty one means the default).
void set_panic_hook(PanicHook hook);

// The default hook: "thread '{}' panicked at {}:\n{}\n" on standard error.
void default_panic_report(const PanicInfo& info);

// Runs the hook chain and aborts. Never returns.
[[noreturn]] void panic(std::string_view message, SourceLocation where = SourceLocation::current());

// Routes std::terminate (an exception escaping any thread, or a terminate
// call) into the hook chain: the message is what() of a std::exception, a
// thrown std::string or const char*, else "non-string panic payload".
// Installing it again does nothing.
void route_terminate_to_panic();

// The calling thread's backtrace, one frame a line:
// "  #3  0x00005555555551a4 in function+0x24 (/path/to/module+0x11a4)".
std::string capture_backtrace();

}  // namespace quilvo::crash
