// Throttled logging on a steerable clock, log levels from --ros-args, argument parsing
// and the time arithmetic the arbiter relies on.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "rcutils/logging.h"

namespace {

// Anything with now() serves as the throttle clock; this one counts its reads.
struct SteeredClock
{
  int64_t ns = 0;
  // Shows whether a log macro asked for the time at all, which tells a line held back by its level
  // from one held back by the throttle.
  int reads = 0;
  rclcpp::Time now()
  {
    ++reads;
    return rclcpp::Time(ns, RCL_ROS_TIME);
  }
};

std::vector<std::string> g_lines;

void capture(const rcutils_log_location_t *, int severity, const char * name,
             rcutils_time_point_value_t, const char * format, va_list * args)
{
  char text[256];
  va_list copy;
  // vsnprintf uses up the list it is given; the copy leaves the caller's list as it was.
  va_copy(copy, *args);
  std::vsnprintf(text, sizeof(text), format, copy);
  va_end(copy);
  // Severity first, then name and text: an INFO line of the table test becomes "20 throttle_table:
  // info 1".
  g_lines.push_back(std::to_string(severity) + " " + name + ": " + text);
}

// One call site each: the throttle state belongs to the site.
void info_site(const rclcpp::Logger & logger, SteeredClock & clock)
{
  RCLCPP_INFO_THROTTLE(logger, clock, 1000, "info %d", 1);
}

void warn_site(const rclcpp::Logger & logger, SteeredClock & clock)
{
  RCLCPP_WARN_THROTTLE(logger, clock, 1000, "warn");
}

// The output handler is process-wide, so it is swapped for one test at a time. TearDown() also
// runs after a failed ASSERT and puts the old one back.
class Logging : public ::testing::Test
{
protected:
  void SetUp() override
  {
    g_lines.clear();
    previous_ = rcutils_logging_get_output_handler();
    rcutils_logging_set_output_handler(&capture);
  }
  void TearDown() override { rcutils_logging_set_output_handler(previous_); }

  rcutils_logging_output_handler_t previous_ = nullptr;
};

// The steps share one throttle state, so their order matters. Emission at 2000 makes the next due
// at 3000: the step back to 1000 is held back, 3000 passes, 3999 falls 1 ms short of 4000, and
// 100000 is emitted once however many periods it skipped.
TEST_F(Logging, ThrottleEmitsWhenNowReachesLastPlusPeriod)
{
  const auto logger = rclcpp::get_logger("throttle_table");
  SteeredClock clock;
  struct Step
  {
    int64_t now_ms;
    bool emitted;
  };
  // The last emission starts at 0: the first line needs now >= period.
  const Step steps[] = {
    {500, false},  {1000, true},  {1500, false},
    {1999, false}, {2000, true},  {1000, false},  // the clock stepped back
    {3000, true},  {3999, false}, {100000, true},
  };
  for (const auto & step : steps) {
    const size_t before = g_lines.size();
    clock.ns = step.now_ms * 1000000;
    info_site(logger, clock);
    EXPECT_EQ(g_lines.size() - before, step.emitted ? 1u : 0u) << "at " << step.now_ms << " ms";
  }
  ASSERT_FALSE(g_lines.empty());
  EXPECT_EQ(g_lines.front(), std::to_string(RCUTILS_LOG_SEVERITY_INFO) + " throttle_table: info 1");
}

TEST_F(Logging, DisabledSeverityLeavesTheThrottleStateAlone)
{
  auto logger = rclcpp::get_logger("throttle_levels");
  SteeredClock clock;
  // info_site() may still hold the state of the table test, whose last emission was at 100 s; this
  // time is more than a period past that, so the old state holds nothing back.
  clock.ns = 1700000000LL * 1000000000LL;  // a system-clock-like time: first line at once

  logger.set_level(rclcpp::Logger::Level::Warn);
  info_site(logger, clock);
  warn_site(logger, clock);
  EXPECT_EQ(clock.reads, 1);  // only the enabled WARN line read the clock
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("warn"), std::string::npos);

  logger.set_level(rclcpp::Logger::Level::Info);
  info_site(logger, clock);  // state untouched while disabled: emitted at once
  warn_site(logger, clock);  // its own period still runs
  EXPECT_EQ(g_lines.size(), 2u);
  EXPECT_NE(g_lines[1].find("info 1"), std::string::npos);
}

TEST_F(Logging, RosArgumentsSetLevelsAndAreRemovedFromArgv)
{
  // A --ros-args section runs to "--" or to the end of argv: keep2 follows the "--" and stays, the
  // second section has no end mark and goes whole.
  const char * argv[] = {"prog",
                         "keep1",
                         "--ros-args",
                         "--log-level",
                         "args_named:=debug",
                         "--log-level",
                         "error",
                         "-p",
                         "use_sim_time:=true",
                         "--",
                         "keep2",
                         "--ros-args",
                         "--disable-rosout-logs"};
  const int argc = static_cast<int>(sizeof(argv) / sizeof(argv[0]));
  EXPECT_EQ(rclcpp::remove_ros_arguments(argc, argv),
            (std::vector<std::string>{"prog", "keep1", "keep2"}));

  // init() changes the default level for the whole process; it is saved here and put back once
  // checked, so that later tests do not run at ERROR.
  const int default_level = rcutils_logging_get_default_logger_level();
  auto context = std::make_shared<rclcpp::Context>();
  context->init(argc, argv);
  EXPECT_EQ(rcutils_logging_get_logger_level("args_named"), RCUTILS_LOG_SEVERITY_DEBUG);
  EXPECT_EQ(rcutils_logging_get_default_logger_level(), RCUTILS_LOG_SEVERITY_ERROR);
  rcutils_logging_set_default_logger_level(default_level);
  EXPECT_THROW(context->init(argc, argv), rclcpp::ContextAlreadyInitialized);
  // The node gets use_sim_time through its context's arguments; none are passed to the node
  // itself.
  auto node = std::make_shared<rclcpp::Node>("args_node", rclcpp::NodeOptions().context(context));
  EXPECT_TRUE(node->get_clock()->ros_time_is_active());
  context->shutdown("test over");

  struct Bad
  {
    std::vector<const char *> argv;
    bool unknown;  // else invalid
  };
  const Bad bad[] = {
    {{"prog", "--ros-args", "--no-such-flag"}, true},
    {{"prog", "--ros-args", "-r", "a"}, false},
    {{"prog", "--ros-args", "--log-level"}, false},
    {{"prog", "--ros-args", "--log-level", "loud"}, false},
    {{"prog", "--ros-args", "-p", "no_assignment"}, false},
  };
  // A fresh context for each row, since a second init() on a live one throws for another reason.
  // argv[2] names the row on failure, so a new row needs at least three entries.
  for (const auto & b : bad) {
    rclcpp::Context c;
    const int n = static_cast<int>(b.argv.size());
    if (b.unknown) {
      EXPECT_THROW(c.init(n, b.argv.data()), rclcpp::exceptions::UnknownROSArgsError) << b.argv[2];
    } else {
      EXPECT_THROW(c.init(n, b.argv.data()), rclcpp::exceptions::InvalidROSArgsError) << b.argv[2];
    }
    // A refused command line must leave the context uninitialised, not half set up.
    EXPECT_FALSE(c.is_valid());
  }
}

TEST(TimeArithmetic, AgesClockTypesAndOverflow)
{
  const rclcpp::Time stored(5, 0, RCL_ROS_TIME);
  const rclcpp::Time now(4, 500000000, RCL_ROS_TIME);
  EXPECT_EQ((now - stored).nanoseconds(), -500000000);  // a clock stepped back: negative age
  EXPECT_EQ((stored + rclcpp::Duration(std::chrono::milliseconds(200))).nanoseconds(),
            5200000000LL);
  EXPECT_EQ(rclcpp::Time().nanoseconds(), 0);
  EXPECT_EQ(rclcpp::Time().get_clock_type(), RCL_SYSTEM_TIME);
  EXPECT_THROW(now - rclcpp::Time(), std::runtime_error);  // ROS time minus system time
  EXPECT_THROW(now < rclcpp::Time(), std::runtime_error);
  // The seconds constructor refuses a negative value, while the nanosecond one used further down
  // accepts it.
  EXPECT_THROW(rclcpp::Time(-1, 0), std::runtime_error);
  const rclcpp::Time latest(std::numeric_limits<int64_t>::max(), RCL_ROS_TIME);
  EXPECT_THROW(latest + rclcpp::Duration(1, 0), std::overflow_error);
  EXPECT_THROW(rclcpp::Time(std::numeric_limits<int64_t>::min(), RCL_ROS_TIME) - latest,
               std::overflow_error);

  // nanosec is unsigned, so the seconds round down and the rest is added: -1.5 s is -2 s plus
  // 500000000 ns.
  const builtin_interfaces::msg::Time msg = rclcpp::Time(-1500000000LL, RCL_ROS_TIME);
  EXPECT_EQ(msg.sec, -2);
  EXPECT_EQ(msg.nanosec, 500000000u);
  EXPECT_EQ(rclcpp::Duration(std::chrono::seconds(2)).seconds(), 2.0);
}

}  // namespace
