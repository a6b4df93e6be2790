// The arbiter started as a launch file starts it: the ROS arguments launch files pass
// are applied, and one that cannot be honoured ends it with one line and status 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvane_interfaces/msg/mc_ctrl.hpp"
#include "korvane_testing/process.hpp"
#include "rclcpp/rclcpp.hpp"

using korvane_interfaces::msg::McCtrl;
using korvane_testing::Process;
using namespace std::chrono_literals;

namespace {

// No timestamp and no colour codes, so a log line starts at its severity and can be compared from
// its first character.
const Process::Env kLogFormat{{"RCUTILS_CONSOLE_OUTPUT_FORMAT", "[{severity}] [{name}]: {message}"},
                              {"RCUTILS_COLORIZED_OUTPUT", "0"}};

// Everything after --ros-args is read as ROS arguments, so a case lists only its own flags: the
// last refusal case runs ARBITER_EXE --ros-args -p use_sim_time:=maybe.
Process start_arbiter(const std::vector<std::string> & ros_args)
{
  std::vector<std::string> argv{ARBITER_EXE, "--ros-args"};
  argv.insert(argv.end(), ros_args.begin(), ros_args.end());
  return Process(argv, kLogFormat);
}

TEST(RosArgs, WhatCannotBeHonouredEndsTheProgramWithOneLineAndStatusOne)
{
  struct Case
  {
    std::vector<std::string> args;
    // Part of the rejected argument that the error line has to quote.
    const char * says;
  };
  const Case cases[] = {
    {{"--no-such-flag"}, "--no-such-flag"},
    {{"-r", "__ns:=relative"}, "relative"},
    {{"--params-file", "/nonexistent/arbiter.yaml"}, "/nonexistent/arbiter.yaml"},
    {{"-p", "use_sim_time:=maybe"}, "maybe"},
  };
  for (const auto & c : cases) {
    Process arbiter = start_arbiter(c.args);
    const auto status = arbiter.wait_for_exit(15s);
    // ASSERT rather than EXPECT, because status is dereferenced below and must hold a value.
    ASSERT_TRUE(status) << c.says << ": still running\n" << arbiter.text();
    // Exit and end of output are awaited separately: lines counted before the output ends could
    // miss some still in transit.
    ASSERT_TRUE(arbiter.wait_for_output_end(5s));
    EXPECT_TRUE(status->exited() && status->code() == 1)
      << c.says << ": " << status->describe() << "\n"
      << arbiter.text();
    const auto lines = arbiter.lines();
    ASSERT_EQ(lines.size(), 1u) << arbiter.text();
    // rfind with position 0 can match only at the start, so a result of 0 means the line begins
    // with this prefix.
    EXPECT_EQ(lines[0].rfind("[ERROR] [control_arbitrator]: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
  }
}

TEST(RosArgs, LaunchArgumentsNameTheNodeAndMoveOnlyTheRemappedTopic)
{
  const std::string params_path = "/tmp/test_ros_args_" + std::to_string(::getpid()) + ".yaml";
  // The temporary stream closes at the end of this statement, so the file is complete before an
  // arbiter reads it.
  std::ofstream(params_path) << "/**:\n  ros__parameters:\n    use_sim_time: false\n";
  const std::string moved = "/test_ros_args_" + std::to_string(::getpid()) + "/mc_ctrl";
  struct Case
  {
    std::vector<std::string> args;
    std::string logger;     // of the node's own lines
    std::string output_on;  // where the commands are expected
  };
  // The logger name joins namespace and node name with a dot: /vehicle and arbiter give
  // vehicle.arbiter. The second case keeps the default name and moves just the topic.
  const Case cases[] = {
    // The arbiter's names are absolute: a namespace leaves them where they are.
    {{"-r", "__node:=arbiter", "-r", "__ns:=/vehicle", "--params-file", params_path, "-e", "/",
      "--disable-rosout-logs", "--log-level", "info"},
     "vehicle.arbiter",
     "/mc_ctrl"},
    {{"-r", "/mc_ctrl:=" + moved}, "control_arbitrator", moved},
  };
  auto node = rclcpp::Node::make_shared("ros_args_probe");
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  for (const auto & c : cases) {
    SCOPED_TRACE(c.output_on);
    // Declared before the subscription, whose callback refers to it, so that it outlives the
    // subscription. Only messages with brake at 1 are counted.
    std::atomic<int> received{0};
    auto sub = node->create_subscription<McCtrl>(
      c.output_on, 10, [&](std::shared_ptr<McCtrl> msg) { received += msg->brake == 1 ? 1 : 0; });
    Process arbiter = start_arbiter(c.args);
    // One line proves two things: the node started, and it logs under the expected name.
    ASSERT_TRUE(arbiter.wait_for_line("[INFO] [" + c.logger + "]: ArbitrationNode started", 15s))
      << arbiter.text();
    // The safe command goes out every tick while no source speaks.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Callbacks run inside spin_some, on this thread. The loop ends at the first braking command
    // or after 15 s, which leaves time for discovery.
    while (received == 0 && std::chrono::steady_clock::now() < deadline) {
      executor.spin_some(100ms);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(received, 0) << arbiter.text();
    arbiter.send_signal(SIGINT);
    const auto status = arbiter.wait_for_exit(10s);
    ASSERT_TRUE(status && status->exited() && status->code() == 0) << arbiter.text();
  }
  std::remove(params_path.c_str());
}

}  // namespace

int main(int argc, char ** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  // Our own domain, shared with the arbiters we start, apart from other test programs.
  ::setenv("ROS_DOMAIN_ID", std::to_string(korvane_testing::test_domain_id()).c_str(), 1);
  // Comes after the setenv, because the domain is read from the environment during initialisation.
  rclcpp::init(argc, argv);
  const int status = RUN_ALL_TESTS();
  rclcpp::shutdown();
  return status;
}
