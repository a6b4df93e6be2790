// The executor: which ready work goes first, timers that overrun, the moment spin()
// returns on shutdown, and wake-ups that arrive while it looks for work.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "builtin_interfaces/msg/time.hpp"
#include "helpers.hpp"
#include "korvane_testing/process.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rcutils/logging.h"

using builtin_interfaces::msg::Time;
using namespace std::chrono_literals;
using rclcpp_test::spin_until;
using rclcpp_test::unique_topic;
using rclcpp_test::wait_until;
using Clock = std::chrono::steady_clock;
using rclcpp::executors::SingleThreadedExecutor;

namespace {

class Executor : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }
};

std::mutex g_log_mutex;
std::vector<std::string> g_log_lines;

void capture_log(const rcutils_log_location_t *, int, const char *, rcutils_time_point_value_t,
                 const char * format, va_list * args)
{
  char text[512];
  va_list copy;
  va_copy(copy, *args);
  std::vsnprintf(text, sizeof(text), format, copy);
  va_end(copy);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_lines.emplace_back(text);
}

size_t count_log_lines(const std::string & needle)
{
  std::lock_guard<std::mutex> lock(g_log_mutex);
  size_t n = 0;
  for (const auto & line : g_log_lines) {
    n += line.find(needle) != std::string::npos ? 1 : 0;
  }
  return n;
}

// The scheduler state of one of this process's threads ('S': asleep), from /proc.
char thread_state(pid_t tid)
{
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

TEST_F(Executor, DueTimersRunBeforeWaitingMessagesAsInRclcpp)
{
  struct Case
  {
    const char * name;
    std::function<void(SingleThreadedExecutor &)> spin;
    std::vector<std::string> expected_start;
  };
  const std::vector<Case> cases{
    {"spin_some", [](SingleThreadedExecutor & e) { e.spin_some(); }, {"timer", "message"}},
    {"spin_once", [](SingleThreadedExecutor & e) { e.spin_once(0ns); }, {"timer"}},
  };
  for (const Case & c : cases) {
    auto node = rclcpp::Node::make_shared("executor_order");
    const std::string topic = unique_topic("order");
    std::vector<std::string> order;
    // The subscription is the older of the two: creation order would run it first.
    auto sub = node->create_subscription<Time>(
      topic, 10, [&](std::shared_ptr<Time>) { order.emplace_back("message"); });
    auto pub = node->create_publisher<Time>(topic, 10);
    ASSERT_TRUE(wait_until([&] { return pub->get_subscription_count() == 1; })) << c.name;
    auto timer = node->create_wall_timer(5ms, [&] { order.emplace_back("timer"); });
    pub->publish(Time());
    ASSERT_TRUE(pub->wait_for_all_acked(10s)) << c.name;
    ASSERT_TRUE(wait_until([&] { return timer->is_ready(); })) << c.name;

    SingleThreadedExecutor executor;
    executor.add_node(node);
    c.spin(executor);
    ASSERT_GE(order.size(), c.expected_start.size()) << c.name;
    order.resize(c.expected_start.size());
    EXPECT_EQ(order, c.expected_start) << c.name;
  }
}

TEST_F(Executor, ATimerThatOverrunsSkipsTheMissedPeriodsInsteadOfCatchingUp)
{
  auto node = rclcpp::Node::make_shared("executor_overrun");
  std::vector<Clock::time_point> calls;
  const auto created = Clock::now();
  auto timer = node->create_wall_timer(20ms, [&] {
    calls.push_back(Clock::now());
    if (calls.size() == 1) {
      std::this_thread::sleep_for(75ms);
    }
  });
  SingleThreadedExecutor executor;
  executor.add_node(node);
  ASSERT_TRUE(spin_until(
    executor, [&] { return calls.size() >= 8; }, 20s));
  // The first call ends 95 ms after creation at the earliest. One late call may follow at
  // once; every later call keeps to the 20 ms grid from creation, which a load can only
  // delay. Catching up would run the missed periods back to back, before 100 ms.
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (size_t k = 2; k < calls.size(); ++k) {
    EXPECT_GE(ms(calls[k] - created), 100.0 + 20.0 * static_cast<double>(k - 2)) << "call " << k;
  }
}

TEST_F(Executor, SpinReturnsOnlyAfterEveryShutdownHookEvenWhenHooksThrow)
{
  auto context = std::make_shared<rclcpp::Context>();
  context->init(0, nullptr);
  auto node =
    std::make_shared<rclcpp::Node>("executor_hooks", rclcpp::NodeOptions().context(context));
  std::atomic<bool> last_hook_done{false};
  context->on_shutdown([] { throw std::runtime_error("hook exploded"); });
  context->on_shutdown([] { throw 42; });
  context->on_shutdown([&] {
    std::this_thread::sleep_for(100ms);
    last_hook_done = true;
  });
  SingleThreadedExecutor executor(context);
  executor.add_node(node);
  std::atomic<pid_t> tid{0};
  auto spun = std::async(std::launch::async, [&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    executor.spin();
    return last_hook_done.load();
  });
  // Only an executor already asleep shows whether its wake-up comes after the hooks: one
  // still between two rounds sees the context invalid at once. Asleep at two looks in a row.
  int asleep_looks = 0;
  ASSERT_TRUE(wait_until([&] {
    asleep_looks = tid != 0 && thread_state(tid) == 'S' ? asleep_looks + 1 : 0;
    return asleep_looks >= 2;
  }));

  auto previous = rcutils_logging_get_output_handler();
  rcutils_logging_set_output_handler(&capture_log);
  EXPECT_NO_THROW(context->shutdown("test over"));
  const bool returned = spun.wait_for(10s) == std::future_status::ready;
  rcutils_logging_set_output_handler(previous);
  if (!returned) {
    executor.cancel();
  }
  ASSERT_TRUE(returned) << "spin() still blocked 10 s after shutdown";
  EXPECT_TRUE(spun.get()) << "spin() returned before the last hook had run";
  EXPECT_EQ(count_log_lines("shutdown hook failed: hook exploded"), 1u);
  EXPECT_EQ(count_log_lines("shutdown hook failed"), 2u);
}

// Each message goes out the moment the previous one is being handled; the callback then
// lingers a little longer each time, so that the arrival sweeps across the executor's
// look for work and its wait. A wake-up lost in between stalls the exchange for good:
// nothing else would wake the executor.
TEST_F(Executor, NoWakeUpIsLostBetweenLookingForWorkAndWaiting)
{
  auto node = rclcpp::Node::make_shared("executor_wakeup");
  const std::string topic = unique_topic("wakeup");
  std::atomic<int> handled{0};
  auto sub = node->create_subscription<Time>(topic, 10, [&](std::shared_ptr<Time>) {
    const int n = ++handled;
    const auto until = Clock::now() + std::chrono::microseconds(n * 7 % 16);
    while (Clock::now() < until) {
    }
  });
  // Looked at after the busy one in each pass: they widen the gap between its look and the
  // wait, as a node with many topics does.
  std::vector<rclcpp::Subscription<Time>::SharedPtr> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(
      node->create_subscription<Time>(unique_topic("idle"), 1, [](std::shared_ptr<Time>) {}));
  }
  auto pub = node->create_publisher<Time>(topic, 10);
  ASSERT_TRUE(wait_until([&] { return pub->get_subscription_count() == 1; }));
  SingleThreadedExecutor executor;
  executor.add_node(node);
  std::thread spinner([&] { executor.spin(); });

  const auto end = Clock::now() + 2s;
  int sent = 0;
  bool stalled = false;
  while (!stalled && sent < 200000 && Clock::now() < end) {
    pub->publish(Time());
    ++sent;
    // Busy: a sleeping waiter would give the executor time to reach its wait first.
    const auto limit = Clock::now() + 5s;
    while (handled.load() < sent && !stalled) {
      stalled = Clock::now() > limit;
    }
  }
  executor.cancel();
  spinner.join();
  EXPECT_FALSE(stalled) << "message " << sent << " waited 5 s for the executor";
  std::printf("%d messages exchanged\n", sent);
}

}  // namespace

int main(int argc, char ** argv)
{
  ::setenv("ROS_DOMAIN_ID", std::to_string(korvane_testing::test_domain_id()).c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
