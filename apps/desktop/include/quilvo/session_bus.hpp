#pragma once
// Qt opens the session bus on the main thread (the accessibility bridge as
// the loop starts, the tray, the colour-scheme read) and waits for it without
// a bound. A bus that accepts and never answers, a stopped daemon, or no
// thread left for Qt's bus connection would hold the program before its
// loop: no icon, and no signal acted on. So the bus is tried first, bounded,
// and Qt is kept off it for the run when it does not answer.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quilvo {

struct BusProbe {
  bool answered = false;
  std::string why;  // when not answered: what failed, for the log
};

// Tries the address's entries in order and kinds, as the D-Bus library does
// (unix path= and abstract=, tcp, nonce-tcp; an entry it does not know is
// passed over, an address that does not parse reaches nothing). The first
// entry that connects is the one used: it counts as answering only when it
// has answered as far as Qt's first call needs, within `bound`: the
// EXTERNAL authentication with OK and a guid, then after BEGIN the reply to
// Hello. A transport that would start a program (unixexec, autolaunch)
// cannot be bounded and counts as not answering.
BusProbe probe_bus_address(std::string_view address, std::chrono::milliseconds bound);

// Qt reaches every bus through one thread of its own, started on first use
// and waited for without a bound: when it cannot start, Qt's first bus call
// never returns. Called first thing, while threads are still to be had, so
// the thread is there when the accessibility bridge opens the bus.
void start_qt_bus_thread();

// Before the application is built: probes the session bus on a thread of
// its own (Qt's bus connection needs one too) and, when the bus does not
// answer within `bound`, points the process at no bus. The reason to log
// once the log is up; none when the bus answered.
std::optional<std::string> keep_off_silent_session_bus(std::chrono::milliseconds bound);

}  // namespace quilvo
