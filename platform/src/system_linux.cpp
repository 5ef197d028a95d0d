/*
 * Answers process queries from /proc on Linux. getpid forwards to the system call. proc_pidpath
 * reads the target of the process's exe link. proc_pidinfo builds a short BSD-style info record
 * from the process's status file. Both queries return the number of bytes written, or 0 on any
 * failure, and dlsym_default never yields a function.
 */
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/system.hpp"

namespace platform {

Pid LinuxSystem::getpid() const { return static_cast<Pid>(::getpid()); }

int LinuxSystem::proc_pidpath(Pid pid, void* buffer, std::uint32_t buffersize) const {
  if (pid <= 0 || buffer == nullptr || buffersize == 0) return 0;
  // The exe entry is a symbolic link whose target is the executable's path.
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char* out = static_cast<char*>(buffer);
  ssize_t n = ::readlink(link.c_str(), out, buffersize);
  // readlink truncates silently; a full buffer may be a cut path.
  if (n <= 0 || static_cast<std::uint32_t>(n) >= buffersize) return 0;
  // readlink writes no terminating NUL; the check above guarantees n < buffersize, so this index
  // fits (a 15-byte path needs a buffer of at least 16).
  out[n] = '\0';
  return static_cast<int>(n);
}

int LinuxSystem::proc_pidinfo(Pid pid, int flavor, std::uint64_t, void* buffer, int buffersize) const {
  if (flavor != PROC_PIDT_SHORTBSDINFO || pid <= 0 || buffer == nullptr ||
      buffersize < static_cast<int>(sizeof(ProcBsdShortInfo)))
    return 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  ProcBsdShortInfo info{};
  info.pbsi_pid = static_cast<std::uint32_t>(pid);
  bool have_ppid = false;
  std::string line;
  while (std::getline(status, line)) {
    // rfind starting at position 0 only matches at the start, so this is a prefix test.
    if (line.rfind("Name:", 0) == 0) {
      std::string name = line.substr(5);
      name.erase(0, name.find_first_not_of(" \t"));
      // Copying at most size-1 bytes keeps the last byte zero from the value-initialised record,
      // so the name stays terminated.
      std::strncpy(info.pbsi_comm, name.c_str(), sizeof(info.pbsi_comm) - 1);
    } else if (line.rfind("PPid:", 0) == 0) {
      try {
        info.pbsi_ppid = static_cast<std::uint32_t>(std::stoul(line.substr(5)));
        have_ppid = true;
      } catch (...) {
        return 0;
      }
    }
  }
  // A status file without a PPid line counts as failure, not as a parent of 0.
  if (!have_ppid) return 0;
  std::memcpy(buffer, &info, sizeof(info));
  return static_cast<int>(sizeof(info));
}

std::optional<ResponsibleForPidFn> LinuxSystem::dlsym_default(std::string_view) const { return std::nullopt; }

}  // namespace platform
