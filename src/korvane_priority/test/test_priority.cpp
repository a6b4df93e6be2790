// Each case runs in a child process of its own, with the capability and the
// rtprio limit of its row, so that no scheduling change leaks into the next.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "korvane_priority/priority.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rcutils/logging.h"

namespace {

struct Outcome
{
  bool ready = false;     // the child set up its row
  bool no_limit = false;  // this machine does not let the child set the rtprio limit
  bool granted = false;
  int info_lines = 0;   // "[PRIO]" lines at INFO
  int other_lines = 0;  // any other line
  int policy = -1;      // of the calling thread afterwards
  int priority = -1;
  int child_policy = -1;  // of a thread started inside TelemetryThreads
  int child_nice = -99;
  int nice = -99;  // of the calling thread afterwards
};

std::atomic<int> g_info{0};
std::atomic<int> g_other{0};

void count_lines(const rcutils_log_location_t *, int severity, const char *,
                 rcutils_time_point_value_t, const char * format, va_list *)
{
  if (severity == RCUTILS_LOG_SEVERITY_INFO && std::strstr(format, "[PRIO]") != nullptr) {
    ++g_info;
  } else {
    ++g_other;
  }
}

int thread_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

// Takes CAP_SYS_NICE out of every set of this process.
bool drop_sys_nice()
{
  if (::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) != 0 && errno != EPERM) {
    return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) {
    return false;
  }
  const unsigned bit = 1u << CAP_SYS_NICE;
  data[0].effective &= ~bit;
  data[0].permitted &= ~bit;
  data[0].inheritable &= ~bit;
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs `body` in a child; the child hands its Outcome back through a pipe.
Outcome in_child(const std::function<void(Outcome &)> & body)
{
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Outcome o;
    body(o);
    o.info_lines = g_info;
    o.other_lines = g_other;
    (void)!::write(fds[1], &o, sizeof o);
    ::_exit(0);
  }
  ::close(fds[1]);
  Outcome o;
  const ssize_t n = ::read(fds[0], &o, sizeof o);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(n, static_cast<ssize_t>(sizeof o)) << "the child ended without an outcome";
  return o;
}

void read_scheduling(Outcome & o)
{
  sched_param p{};
  ::pthread_getschedparam(::pthread_self(), &o.policy, &p);
  o.priority = p.sched_priority;
  o.nice = thread_nice();
}

struct Row
{
  const char * what;
  bool keep_cap;  // CAP_SYS_NICE left in place (needs root)
  int rtprio;     // RLIMIT_RTPRIO soft and hard
  int ask;
  bool granted;
};

class Request : public ::testing::TestWithParam<Row>
{
};

TEST_P(Request, GrantedOrOneInfoLineAndNothingChanged)
{
  const Row row = GetParam();
  if (row.granted && row.keep_cap && ::geteuid() != 0) {
    GTEST_SKIP() << "needs root for CAP_SYS_NICE";
  }
  const Outcome o = in_child([&](Outcome & out) {
    const rlimit limit{static_cast<rlim_t>(row.rtprio), static_cast<rlim_t>(row.rtprio)};
    if (::setrlimit(RLIMIT_RTPRIO, &limit) != 0) {
      out.no_limit = true;
      return;
    }
    if (!row.keep_cap && !drop_sys_nice()) {
      return;
    }
    out.ready = true;
    const char * argv[] = {"test_priority"};
    rclcpp::init(1, argv);
    rcutils_logging_set_output_handler(&count_lines);
    out.granted = korvane_priority::request_command_priority(row.ask, rclcpp::get_logger("t"));
    {
      korvane_priority::TelemetryThreads scope;
      std::thread([&] {
        sched_param p{};
        ::pthread_getschedparam(::pthread_self(), &out.child_policy, &p);
        out.child_nice = thread_nice();
      }).join();
    }
    read_scheduling(out);
    rclcpp::shutdown();
  });
  if (o.no_limit) {
    GTEST_SKIP() << "no CAP_SYS_RESOURCE here to set an rtprio limit of " << row.rtprio;
  }
  ASSERT_TRUE(o.ready) << "could not set the rtprio limit or drop CAP_SYS_NICE";
  EXPECT_EQ(o.granted, row.granted);
  EXPECT_EQ(o.other_lines, 0);
  if (row.granted) {
    EXPECT_EQ(o.info_lines, 0);
    EXPECT_EQ(o.policy, SCHED_FIFO);
    EXPECT_EQ(o.priority, row.ask);
    // Started inside the scope: ordinary scheduling, below the command road.
    EXPECT_EQ(o.child_policy, SCHED_OTHER);
    EXPECT_EQ(o.child_nice, 0);
  } else {
    EXPECT_EQ(o.info_lines, 1);
    EXPECT_EQ(o.policy, SCHED_OTHER);
    EXPECT_EQ(o.nice, 0);
    EXPECT_EQ(o.child_policy, SCHED_OTHER);
    EXPECT_EQ(o.child_nice, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
  Rows, Request,
  ::testing::Values(Row{"no_capability_no_limit", false, 0, 20, false},
                    Row{"limit_below_the_ask", false, 19, 20, false},
                    Row{"limit_at_the_ask", false, 20, 20, true},
                    Row{"capability", true, 0, korvane_priority::kBridgePriority, true}),
  [](const ::testing::TestParamInfo<Row> & info) { return std::string(info.param.what); });

}  // namespace
