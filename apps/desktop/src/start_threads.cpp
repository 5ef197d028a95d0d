#include "quilvo/start_threads.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/console.hpp"

namespace quilvo {
namespace {

struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

extern "C" void* wait_for_release(void* arg) {
  auto* hold = static_cast<Hold*>(arg);
  std::unique_lock lk(hold->mu);
  hold->cv.wait(lk, [&] { return hold->released; });
  return nullptr;
}

// The process's threads as the kernel counts them; -1 when it cannot tell.
int task_count() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

}  // namespace

int start_threads_at_once(int count) {
  const int before = task_count();
  Hold hold;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // They only wait: a small stack keeps a large default limit from failing them.
  pthread_attr_setstacksize(&attr, std::size_t(64) * 1024);
  std::vector<pthread_t> started;
  int error = 0;
  for (int i = 0; i < count && error == 0; ++i) {
    pthread_t t;
    error = pthread_create(&t, &attr, wait_for_release, &hold);
    if (error == 0) started.push_back(t);
  }
  pthread_attr_destroy(&attr);
  {
    std::lock_guard lk(hold.mu);
    hold.released = true;
  }
  hold.cv.notify_all();
  for (pthread_t t : started) pthread_join(t, nullptr);
  // A joined thread still counts against the limit until the kernel has
  // reaped it, a moment later: the next start could fail at the limit.
  if (before > 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (task_count() > before && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return error;
}

void end_short_of_threads(int error) {
  rlimit limit{};
  if (error == EAGAIN && ::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    std::fprintf(stderr, "Quilvo: the user's process limit is reached (RLIMIT_NPROC %llu); cannot start its threads\n",
                 static_cast<unsigned long long>(limit.rlim_cur));
  else
    std::fprintf(stderr, "Quilvo: cannot start its threads (%s)\n", std::strerror(error));
  std::fflush(stderr);
  platform::end_process(1);
}

void require_start_threads() {
  if (const int error = start_threads_at_once(kStartThreads); error != 0) end_short_of_threads(error);
}

}  // namespace quilvo
