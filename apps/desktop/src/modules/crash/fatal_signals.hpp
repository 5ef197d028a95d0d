#pragma once
#include <filesystem>

namespace quilvo::crash {

// Installs the writer for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT: it runs
// on an alternate stack (set up here for the calling thread, by
// platform::SignalStack on every other thread the program starts), appends
// "[unix {}] fatal signal {} ({})[ at address 0x{}]\n{raw backtrace}\n" to
// crash.log in `log_dir` without locks, allocation or network, then lets the
// signal's default action end the process. False when it could not be set up.
bool install_fatal_signal_writer(const std::filesystem::path& log_dir);

}  // namespace quilvo::crash
