#pragma once
// The libSystem calls the engine makes about processes: its own pid, the
// executable path of a pid, the parent pid, and the private responsibility
// function that only exists when looked up by name at run time.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

using Pid = std::int32_t;

// Buffer size proc_pidpath expects.
constexpr std::uint32_t PROC_PIDPATHINFO_MAXSIZE = 4096;
// proc_pidinfo flavour that fills a ProcBsdShortInfo.
constexpr int PROC_PIDT_SHORTBSDINFO = 13;

// The 64-byte short BSD information record of proc_pidinfo.
struct ProcBsdShortInfo {
  std::uint32_t pbsi_pid;
  std::uint32_t pbsi_ppid;
  std::uint32_t pbsi_pgid;
  std::uint32_t pbsi_status;
  char pbsi_comm[16];
  std::uint32_t pbsi_flags;
  std::uint32_t pbsi_uid;
  std::uint32_t pbsi_gid;
  std::uint32_t pbsi_ruid;
  std::uint32_t pbsi_rgid;
  std::uint32_t pbsi_svuid;
  std::uint32_t pbsi_svgid;
  std::uint32_t pbsi_rfu;
};
static_assert(sizeof(ProcBsdShortInfo) == 64);

// What dlsym hands back for "responsibility_get_pid_responsible_for_pid".
using ResponsibleForPidFn = std::function<Pid(Pid)>;

inline constexpr std::string_view kResponsibilitySymbol = "responsibility_get_pid_responsible_for_pid";

class System {
 public:
  virtual ~System() = default;
  virtual Pid getpid() const = 0;
  // Writes the executable path (not NUL-terminated beyond what fits) and
  // returns its length in bytes; 0 or less on failure.
  virtual int proc_pidpath(Pid pid, void* buffer, std::uint32_t buffersize) const = 0;
  // Only PROC_PIDT_SHORTBSDINFO is offered; returns the bytes written
  // (sizeof(ProcBsdShortInfo)) or 0 or less on failure.
  virtual int proc_pidinfo(Pid pid, int flavor, std::uint64_t arg, void* buffer, int buffersize) const = 0;
  // dlsym(RTLD_DEFAULT, name): the responsibility function, or nothing when
  // the running system does not have it.
  virtual std::optional<ResponsibleForPidFn> dlsym_default(std::string_view name) const = 0;
};

namespace sim {

struct SimProcess {
  Pid pid = 0;
  Pid ppid = 1;
  // Raw bytes, not necessarily UTF-8; nullopt means the path cannot be read.
  std::optional<std::string> path;
  // Who the system holds responsible; nullopt means the process itself.
  std::optional<Pid> responsible;
};

// The simulated process table, shared with the simulated process objects.
// Every method is thread-safe.
class SimProcessTable final : public System {
 public:
  explicit SimProcessTable(Pid own_pid = 4242, std::string own_path = "/Applications/Quilvo.app/Contents/MacOS/Quilvo");

  // Adds a process, or replaces the one with the same pid (a reused pid).
  void add(SimProcess process);
  bool remove(Pid pid);
  std::optional<SimProcess> find(Pid pid) const;
  std::vector<SimProcess> list() const;

  void set_own_pid(Pid pid);
  // Whether the responsibility function can be looked up (on by default).
  // The function handed out reads this table and must not outlive it.
  void set_responsibility_present(bool present);
  // How many proc_pidpath calls were made, so tests can see caching.
  std::uint64_t path_reads() const;

  Pid getpid() const override;
  int proc_pidpath(Pid pid, void* buffer, std::uint32_t buffersize) const override;
  int proc_pidinfo(Pid pid, int flavor, std::uint64_t arg, void* buffer, int buffersize) const override;
  std::optional<ResponsibleForPidFn> dlsym_default(std::string_view name) const override;

 private:
  Pid responsible_for(Pid pid) const;

  mutable std::mutex mu_;
  Pid own_pid_;
  bool responsibility_present_ = true;
  mutable std::uint64_t path_reads_ = 0;
  std::unordered_map<Pid, SimProcess> procs_;
  std::vector<Pid> order_;
};

}  // namespace sim

// The real calls over Linux's /proc; the responsibility function does not
// exist here.
class LinuxSystem final : public System {
 public:
  Pid getpid() const override;
  int proc_pidpath(Pid pid, void* buffer, std::uint32_t buffersize) const override;
  int proc_pidinfo(Pid pid, int flavor, std::uint64_t arg, void* buffer, int buffersize) const override;
  std::optional<ResponsibleForPidFn> dlsym_default(std::string_view name) const override;
};

}  // namespace platform
