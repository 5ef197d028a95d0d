/*
 * Keeps an in-memory process table that answers the same queries as the real system interface.
 * Processes live in a map keyed by pid. A separate vector keeps the order in which pids were first
 * added, and list uses it. Every query and mutator holds the one mutex. proc_pidpath also counts
 * how often it is called, and path_reads reports that count. dlsym_default hands out a function
 * bound to this table only while the responsibility switch is on and the symbol name matches.
 */
#include <algorithm>
#include <cstring>

#include "platform/system.hpp"

namespace platform::sim {

SimProcessTable::SimProcessTable(Pid own_pid, std::string own_path) : own_pid_(own_pid) {
  // The table starts with its own process, with parent 1 and no responsible pid.
  add(SimProcess{own_pid, 1, std::move(own_path), std::nullopt});
}

void SimProcessTable::add(SimProcess process) {
  std::lock_guard lock(mu_);
  // Adding a pid that is already present replaces its entry but keeps its first place in order_.
  if (procs_.find(process.pid) == procs_.end()) order_.push_back(process.pid);
  procs_[process.pid] = std::move(process);
}

bool SimProcessTable::remove(Pid pid) {
  std::lock_guard lock(mu_);
  if (procs_.erase(pid) == 0) return false;
  // Erase-remove drops the pid from the ordering so order_ and procs_ keep the same keys.
  order_.erase(std::remove(order_.begin(), order_.end(), pid), order_.end());
  return true;
}

std::optional<SimProcess> SimProcessTable::find(Pid pid) const {
  std::lock_guard lock(mu_);
  auto it = procs_.find(pid);
  if (it == procs_.end()) return std::nullopt;
  return it->second;
}

std::vector<SimProcess> SimProcessTable::list() const {
  std::lock_guard lock(mu_);
  std::vector<SimProcess> out;
  out.reserve(order_.size());
  // at() finds every pid, because add and remove keep order_ and procs_ in step.
  for (Pid pid : order_) out.push_back(procs_.at(pid));
  return out;
}

void SimProcessTable::set_own_pid(Pid pid) {
  std::lock_guard lock(mu_);
  own_pid_ = pid;
}

void SimProcessTable::set_responsibility_present(bool present) {
  std::lock_guard lock(mu_);
  responsibility_present_ = present;
}

std::uint64_t SimProcessTable::path_reads() const {
  std::lock_guard lock(mu_);
  return path_reads_;
}

Pid SimProcessTable::getpid() const {
  std::lock_guard lock(mu_);
  return own_pid_;
}

int SimProcessTable::proc_pidpath(Pid pid, void* buffer, std::uint32_t buffersize) const {
  std::lock_guard lock(mu_);
  // The count rises on every call, including lookups that fail.
  ++path_reads_;
  auto it = procs_.find(pid);
  if (it == procs_.end() || !it->second.path || it->second.path->empty() || buffer == nullptr) return 0;
  const std::string& path = *it->second.path;
  // Like the real call, a path that does not fit with its NUL is a failure.
  if (path.size() + 1 > buffersize) return 0;
  std::memcpy(buffer, path.data(), path.size());
  static_cast<char*>(buffer)[path.size()] = '\0';
  return static_cast<int>(path.size());
}

int SimProcessTable::proc_pidinfo(Pid pid, int flavor, std::uint64_t, void* buffer, int buffersize) const {
  if (flavor != PROC_PIDT_SHORTBSDINFO || buffer == nullptr || buffersize < static_cast<int>(sizeof(ProcBsdShortInfo)))
    return 0;
  std::lock_guard lock(mu_);
  auto it = procs_.find(pid);
  if (it == procs_.end()) return 0;
  ProcBsdShortInfo info{};
  info.pbsi_pid = static_cast<std::uint32_t>(pid);
  info.pbsi_ppid = static_cast<std::uint32_t>(it->second.ppid);
  if (it->second.path) {
    const std::string& path = *it->second.path;
    // This keeps only the part after the last slash: "/usr/bin/foo" gives "foo", and a path with
    // no slash is kept whole.
    std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    std::strncpy(info.pbsi_comm, name.c_str(), sizeof(info.pbsi_comm) - 1);
  }
  std::memcpy(buffer, &info, sizeof(info));
  return static_cast<int>(sizeof(info));
}

Pid SimProcessTable::responsible_for(Pid pid) const {
  std::lock_guard lock(mu_);
  auto it = procs_.find(pid);
  if (it == procs_.end()) return -1;
  // A process with no responsible pid is reported as responsible for itself; an unknown pid gives
  // -1.
  return it->second.responsible.value_or(pid);
}

std::optional<ResponsibleForPidFn> SimProcessTable::dlsym_default(std::string_view name) const {
  std::lock_guard lock(mu_);
  if (!responsibility_present_ || name != kResponsibilitySymbol) return std::nullopt;
  // The returned function holds this table's pointer and calls responsible_for, which takes the
  // lock afresh at each call.
  return ResponsibleForPidFn([this](Pid pid) { return responsible_for(pid); });
}

}  // namespace platform::sim
