// Wall timers on the executor: period, schedule without drift, and their lifetime.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "korvane_testing/process.hpp"
#include "rclcpp/rclcpp.hpp"

using namespace std::chrono_literals;
using rclcpp_test::spin_until;
using Clock = std::chrono::steady_clock;

namespace {

// These tests run real wall timers on a single-threaded executor and count callback runs through
// locals captured by reference. The default context is initialised once for the whole suite and
// shut down after its last test, so a test that shuts a context down has to bring its own.
class Timers : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }
};

// Average period over `ticks` runs of a 20 ms timer whose callback works `work` long.
// Bounds are generous: the point is the schedule, not the scheduler's jitter.
struct PeriodCase
{
  const char * name;
  std::chrono::milliseconds work;
};

TEST_F(Timers, FireAtTheirPeriodFromCreationWithoutDrift)
{
  for (const PeriodCase c : {PeriodCase{"idle callback", 0ms}, PeriodCase{"busy callback", 14ms}}) {
    auto node = rclcpp::Node::make_shared("timers_period");
    std::vector<Clock::time_point> calls;
    // Taken before the timer exists, so the first call can't come less than 20 ms after it if the
    // timer waits a full period.
    const auto created = Clock::now();
    rclcpp::TimerBase::SharedPtr timer = node->create_wall_timer(20ms, [&] {
      calls.push_back(Clock::now());
      std::this_thread::sleep_for(c.work);
    });
    rclcpp::executors::SingleThreadedExecutor executor;
    executor.add_node(node);
    // Must be an ASSERT: front() and back() below need a non-empty vector, and the division needs
    // all 51 calls.
    ASSERT_TRUE(spin_until(
      executor, [&] { return calls.size() >= 51; }, 20s))
      << c.name;
    EXPECT_GE(calls.front() - created, 20ms) << c.name;
    // 51 calls enclose 50 periods, hence the divisor.
    const double average_ms =
      std::chrono::duration<double, std::milli>(calls.back() - calls.front()).count() / 50.0;
    // A schedule that restarted from each callback's end would average 20 ms + work.
    EXPECT_GT(average_ms, 18.0) << c.name;
    // With 14 ms of work, a schedule restarted at each callback's end would average about 34 ms
    // and fail here, while a fixed 20 ms one passes.
    EXPECT_LT(average_ms, 30.0) << c.name;
  }
}

TEST_F(Timers, StopWhenTheLastPointerGoesOrWhenCanceled)
{
  auto node = rclcpp::Node::make_shared("timers_lifetime");
  int dropped_calls = 0;
  int canceled_calls = 0;
  int clock_calls = 0;
  auto dropped = node->create_wall_timer(5ms, [&] { ++dropped_calls; });
  auto canceled = node->create_wall_timer(5ms, [&] { ++canceled_calls; });
  auto pacer = node->create_wall_timer(5ms, [&] { ++clock_calls; });
  // A timer nobody holds never runs.
  int unheld_calls = 0;
  node->create_wall_timer(1ms, [&] { ++unheld_calls; });

  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  ASSERT_TRUE(spin_until(executor, [&] { return dropped_calls >= 3 && canceled_calls >= 3; }));
  // This resets the shared pointer and so destroys the timer; canceled->reset() further down is
  // the timer's own method and restarts it.
  dropped.reset();
  canceled->cancel();
  EXPECT_TRUE(canceled->is_canceled());
  const int dropped_at = dropped_calls;
  const int canceled_at = canceled_calls;
  const int pacer_at = clock_calls;
  // Twenty more pacer ticks take about 100 ms, long enough for either stopped 5 ms timer to show a
  // stray call.
  ASSERT_TRUE(spin_until(executor, [&] { return clock_calls >= pacer_at + 20; }));
  EXPECT_EQ(dropped_calls, dropped_at);
  EXPECT_EQ(canceled_calls, canceled_at);
  EXPECT_EQ(unheld_calls, 0);

  canceled->reset();  // revives it
  ASSERT_TRUE(spin_until(executor, [&] { return canceled_calls > canceled_at; }));
}

TEST_F(Timers, SpinReturnsOnShutdownOfItsContext)
{
  // A private context, so shutting it down leaves the suite's default one running for other tests.
  auto context = std::make_shared<rclcpp::Context>();
  context->init(0, nullptr);
  auto node =
    std::make_shared<rclcpp::Node>("timers_shutdown", rclcpp::NodeOptions().context(context));
  int calls = 0;
  auto timer = node->create_wall_timer(10ms, [&] {
    // Shutdown comes from inside the callback, while spin() is still running; a fourth call would
    // break the exact count checked below.
    if (++calls == 3) {
      context->shutdown("enough");
    }
  });
  std::vector<std::string> hooks;
  context->on_shutdown([&] { hooks.push_back("first"); });
  context->on_shutdown([&] { hooks.push_back("second"); });
  rclcpp::executors::SingleThreadedExecutor executor(context);
  executor.add_node(node);
  executor.spin();  // returns once the context is shut down
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(hooks, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(context->shutdown_reason(), "enough");
  // A repeated shutdown reports false.
  EXPECT_FALSE(context->shutdown("again"));
  EXPECT_THROW(rclcpp::Node("after_shutdown", rclcpp::NodeOptions().context(context)),
               rclcpp::exceptions::RCLError);
}

}  // namespace

int main(int argc, char ** argv)
{
  ::setenv("ROS_DOMAIN_ID", std::to_string(korvane_testing::test_domain_id()).c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  // The domain ID has to be in the environment by now, because rclcpp::init runs in here, during
  // suite set-up.
  return RUN_ALL_TESTS();
}
