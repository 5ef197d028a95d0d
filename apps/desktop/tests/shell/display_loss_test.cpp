// The end on a lost X server, with each order of its two notices forced:
// Qt's warning on the main thread and Xlib's handler on whichever thread
// finds its connection lost. The exit steps run once, on the main thread
// whenever it can take them, and the process ends only after them.
#include <sys/types.h>
#include <unistd.h>

#include <QtGlobal>

#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quilvo/display_lost.hpp"
#include "quilvo_test/wait.hpp"
#include "shell_fixture.hpp"
#include "sound_core/log.hpp"

namespace shell_test {
namespace {

using quilvo::DisplayLossEnd;
using quilvo::ExitThread;
using quilvo_test::eventually;
using namespace std::chrono_literals;

// Where a notice left its thread: the process ended, or the thread waits
// for the end for good. Thrown by the stand-ins for _Exit and pause.
enum class Left { Ended, Parked };
void PrintTo(Left l, std::ostream* os) { *os << (l == Left::Ended ? "ended" : "parked"); }
struct Leave {
  Left how;
};

struct Steps {
  ExitThread kind;
  std::thread::id on;
};
void PrintTo(const Steps& s, std::ostream* os) {
  *os << (s.kind == ExitThread::Main ? "main-thread steps" : "other-thread steps") << " on thread " << s.on;
}

// Whether thread `tid` of this process sleeps (in a wait, here).
bool sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && line.compare(name_end, 4, ") S ") == 0;
}

// The end's actions over a main thread that is the test's own: jobs handed
// to it wait in a queue until the test runs them.
class LossHarness {
 public:
  // `grace`: none keeps the end's own default.
  explicit LossHarness(std::optional<std::chrono::milliseconds> grace = 1h) {
    DisplayLossEnd::Actions actions{
        .on_main_thread = [this] { return std::this_thread::get_id() == main_; },
        .post_to_main =
            [this](std::function<void()> job) {
              {
                std::lock_guard lk(mu_);
                if (!accepting_) return false;
                jobs_.push_back(std::move(job));
              }
              handed_by_ = ::gettid();
              return true;
            },
        // As take_exit_for_loop: does not return when a stand-in has the steps.
        .take_steps_on_main =
            [this] {
              int nobody = 0;
              if (!taker_.compare_exchange_strong(nobody, 1) && nobody == 2) throw Leave{Left::Parked};
            },
        .take_steps_off_main =
            [this] {
              int nobody = 0;
              return taker_.compare_exchange_strong(nobody, 2);
            },
        .run_steps =
            [this](ExitThread kind) {
              {
                std::lock_guard lk(mu_);
                steps_.push_back({kind, std::this_thread::get_id()});
              }
              if (during_steps_) during_steps_();
            },
        .end = [] { throw Leave{Left::Ended}; },
        .park = [] { throw Leave{Left::Parked}; },
    };
    if (grace) actions.grace = *grace;
    end_ = std::make_unique<DisplayLossEnd>(std::move(actions));
  }
  ~LossHarness() {
    for (auto& t : threads_) t.join();
  }

  // A notice on the test's thread, which plays the main thread.
  Left notice_on_main() { return leave([this] { end_->notice(); }); }
  // Runs the jobs handed to the main thread so far.
  Left run_handed_jobs() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lk(mu_);
      jobs.swap(jobs_);
    }
    return leave([&] {
      for (auto& job : jobs) job();
    });
  }
  // A notice on a thread of its own; its outcome once it left.
  std::shared_ptr<std::atomic<std::optional<Left>>> notice_on_other_thread() {
    auto out = std::make_shared<std::atomic<std::optional<Left>>>();
    threads_.emplace_back([this, out] { out->store(leave([this] { end_->notice(); })); });
    return out;
  }
  bool job_handed() {
    std::lock_guard lk(mu_);
    return !jobs_.empty();
  }
  // Whether the thread that handed the main thread a job now waits.
  bool handing_thread_waits() const {
    const pid_t tid = handed_by_;
    return tid != 0 && sleeping(tid);
  }
  std::vector<Steps> steps() {
    std::lock_guard lk(mu_);
    return steps_;
  }

  std::thread::id main_ = std::this_thread::get_id();
  std::atomic<int> taker_{0};  // 1: the loop's exit (main thread), 2: another thread
  bool accepting_ = true;
  std::function<void()> during_steps_;

 private:
  static Left leave(const std::function<void()>& f) {
    try {
      f();
    } catch (const Leave& l) {
      return l.how;
    }
    ADD_FAILURE() << "a notice returned";
    return Left::Ended;
  }

  std::unique_ptr<DisplayLossEnd> end_;
  std::mutex mu_;
  std::vector<std::function<void()>> jobs_;
  std::vector<Steps> steps_;
  std::vector<std::thread> threads_;
  std::atomic<pid_t> handed_by_{0};
};

MATCHER_P(StepsOn, thread, "") { return arg.kind == ExitThread::Main && arg.on == thread; }

TEST(DisplayLoss, WhicheverNoticeComesFirstTheStepsRunOnceOnTheMainThread) {
  const struct {
    const char* order;
    bool xlib_elsewhere_first;
    bool main_takes_handed_job;  // else Qt's warning reaches the main thread first
  } orders[] = {
      {"Qt's warning alone", false, false},
      {"Xlib's handler on another thread, then the main thread takes the end it was handed", true, true},
      {"Xlib's handler on another thread, then Qt's warning on the main thread", true, false},
  };
  for (const auto& o : orders) {
    SCOPED_TRACE(o.order);
    LossHarness h;
    std::shared_ptr<std::atomic<std::optional<Left>>> other;
    if (o.xlib_elsewhere_first) {
      other = h.notice_on_other_thread();
      ASSERT_TRUE(eventually([&] { return h.job_handed() || other->load().has_value(); }));
      // It waits for the main thread, without running any step itself.
      EXPECT_FALSE(other->load().has_value());
      EXPECT_THAT(h.steps(), ::testing::IsEmpty());
    }
    EXPECT_EQ(o.main_takes_handed_job ? h.run_handed_jobs() : h.notice_on_main(), Left::Ended);
    EXPECT_THAT(h.steps(), ::testing::ElementsAre(StepsOn(h.main_)));
    if (other) {
      ASSERT_TRUE(eventually([&] { return other->load().has_value(); }));
      EXPECT_EQ(*other->load(), Left::Parked);
    }
  }
}

// A second notice while the main thread runs the steps it took on Qt's
// warning runs no step: Xlib's handler on another thread waits for the end
// at once; one on the main thread itself, from inside a step that reached
// the broken display, ends the process there.
TEST(DisplayLoss, ASecondNoticeDuringTheMainThreadsStepsRunsThemNoMore) {
  for (const bool from_main : {false, true}) {
    SCOPED_TRACE(from_main ? "on the main thread, from inside a step" : "on another thread");
    LossHarness h;
    std::optional<Left> second_left;
    std::atomic<bool> noticed{false};
    h.during_steps_ = [&] {
      if (noticed.exchange(true)) return;
      if (from_main) {
        second_left = h.notice_on_main();
        return;
      }
      auto other = h.notice_on_other_thread();
      ASSERT_TRUE(eventually([&] { return other->load().has_value(); }));
      second_left = other->load();
    };
    EXPECT_EQ(h.notice_on_main(), Left::Ended);
    EXPECT_EQ(second_left, from_main ? Left::Ended : Left::Parked);
    EXPECT_THAT(h.steps(), ::testing::ElementsAre(StepsOn(h.main_)));
  }
}

// The program's grace: 5 s for the main thread to take the end from a notice
// elsewhere. A main thread that takes it only once the noticing thread waits
// on that grace still runs the steps; that thread runs none.
TEST(DisplayLoss, WithTheDefaultGraceAMainThreadThatTakesTheEndLateStillRunsTheSteps) {
  EXPECT_EQ(DisplayLossEnd::Actions{}.grace, std::chrono::milliseconds(5s));
  LossHarness h(std::nullopt);
  auto other = h.notice_on_other_thread();
  // Without a grace the noticing thread would not wait: it would have gone
  // its own way by now.
  ASSERT_TRUE(eventually([&] { return h.handing_thread_waits() || other->load().has_value(); }));
  EXPECT_EQ(h.run_handed_jobs(), Left::Ended);
  EXPECT_THAT(h.steps(), ::testing::ElementsAre(StepsOn(h.main_)));
  ASSERT_TRUE(eventually([&] { return other->load().has_value(); }));
  EXPECT_EQ(*other->load(), Left::Parked);
}

// A main thread that does not take the end (held elsewhere) within the
// grace: the noticing thread runs the steps, once, and the main thread,
// should it notice later, leaves them to it.
TEST(DisplayLoss, WhenTheMainThreadDoesNotTakeTheEndTheNoticingThreadRunsTheStepsOnce) {
  LossHarness h(10ms);
  auto other = h.notice_on_other_thread();
  ASSERT_TRUE(eventually([&] { return other->load().has_value(); }));
  EXPECT_EQ(*other->load(), Left::Ended);
  ASSERT_EQ(h.steps().size(), 1u);
  EXPECT_EQ(h.steps()[0].kind, ExitThread::Other);
  EXPECT_NE(h.steps()[0].on, h.main_);

  EXPECT_EQ(h.notice_on_main(), Left::Parked);
  EXPECT_EQ(h.steps().size(), 1u);
}

// The loop's own exit (quit, a signal) already has the steps: a notice on
// another thread waits for it and runs nothing.
TEST(DisplayLoss, AfterTheLoopsOwnExitBeganANoticeElsewhereOnlyWaits) {
  for (const bool accepting : {false, true}) {
    SCOPED_TRACE(accepting ? "the loop still takes jobs" : "the loop takes no more jobs");
    LossHarness h(10ms);
    h.taker_ = 1;
    h.accepting_ = accepting;
    auto other = h.notice_on_other_thread();
    ASSERT_TRUE(eventually([&] { return other->load().has_value(); }));
    EXPECT_EQ(*other->load(), Left::Parked);
    EXPECT_THAT(h.steps(), ::testing::IsEmpty());
  }
}

// The program's own end: Qt's warning still reaches the handler before it
// (its log), then the exit steps run and the process ends with code 0
// instead of Qt's exit(1).
using DisplayLossDeathTest = ShellFixture;

TEST_F(DisplayLossDeathTest, QtsWarningEndsTheProgramThroughTheExitSteps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sound_core::log::add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        quilvo::watch_display_loss(app_);
        qWarning("The X11 connection broke (error 1). Did the X11 server die?");
      },
      ::testing::ExitedWithCode(0),
      "The X11 connection broke \\(error 1\\).*X server connection lost, exiting.*app exiting cleanly");
}

}  // namespace
}  // namespace shell_test
