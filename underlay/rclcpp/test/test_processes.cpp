// Two processes: messages both ways through the peer program, published from a thread
// that is not the executor's; SIGINT and SIGTERM end the peer cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "builtin_interfaces/msg/time.hpp"
#include "helpers.hpp"
#include "korvane_testing/process.hpp"
#include "rclcpp/rclcpp.hpp"

using builtin_interfaces::msg::Time;
using korvane_testing::Process;
using namespace std::chrono_literals;
using rclcpp_test::unique_topic;
using rclcpp_test::wait_until;

namespace {

class Processes : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }
};

TEST_F(Processes, PeerEchoesMessagesPublishedFromAnotherThread)
{
  const std::string ping = unique_topic("ping");
  const std::string pong = unique_topic("pong");
  // The peer uses the relative names, this side the absolute ones.
  Process peer({RCLCPP_TEST_PEER, ping, "/" + pong});
  // The peer logs this after creating its publisher and subscription, so both exist by now.
  ASSERT_TRUE(peer.wait_for_line("ready", 10s)) << peer.text();

  auto node = rclcpp::Node::make_shared("processes_echo");
  std::mutex mutex;
  std::condition_variable cv;
  int last_echo = -1;
  // Runs on the spinner thread; the mutex guards last_echo against the publisher thread that waits
  // for it.
  auto sub = node->create_subscription<Time>(pong, 10, [&](std::shared_ptr<Time> msg) {
    std::lock_guard<std::mutex> lock(mutex);
    last_echo = msg->sec;
    cv.notify_all();
  });
  auto pub = node->create_publisher<Time>("/" + ping, 10);
  ASSERT_TRUE(wait_until(
    [&] { return pub->get_subscription_count() == 1 && sub->get_publisher_count() == 1; }));

  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  std::thread spinner([&] { executor.spin(); });
  int echoed = 0;
  std::thread publisher([&] {
    // The peer's writer may not know our reader yet: ping until the first echo comes.
    for (int tries = 0; tries < 200; ++tries) {
      Time warm_up;
      warm_up.sec = -1;
      pub->publish(warm_up);
      std::unique_lock<std::mutex> lock(mutex);
      if (cv.wait_for(lock, 50ms, [&] { return last_echo == -1; })) {
        break;
      }
    }
    // In lock step: message i + 1 goes out after the echo of i, so last_echo cannot run past the
    // value waited for.
    for (int i = 0; i < 20; ++i) {
      Time msg;
      msg.sec = i;
      pub->publish(msg);
      // An echo that came before this lock is not missed: wait_for tests the condition before it
      // sleeps.
      std::unique_lock<std::mutex> lock(mutex);
      if (!cv.wait_for(lock, 10s, [&] { return last_echo == i; })) {
        // Gives up quietly; the count then stays below 20 and the check after the joins fails.
        return;
      }
      ++echoed;
    }
  });
  // The executor must keep spinning until the publisher is done, or no echo would arrive. After
  // the join, echoed can be read without a lock.
  publisher.join();
  executor.cancel();
  spinner.join();
  EXPECT_EQ(echoed, 20);
}

TEST_F(Processes, SigintAndSigtermRunTheHooksEndSpinAndExitZero)
{
  // A new peer for each signal, as the one before has exited.
  for (const int signo : {SIGINT, SIGTERM}) {
    Process peer({RCLCPP_TEST_PEER, unique_topic("in"), unique_topic("out"), "--ros-args",
                  "--log-level", "info"});
    const auto ready = peer.wait_for_line("ready", 10s);
    ASSERT_TRUE(ready) << peer.text();
    // rcutils' console format: [SEVERITY] [seconds.nanoseconds] [logger]: message
    EXPECT_TRUE(std::regex_match(peer.lines()[*ready],
                                 std::regex(R"(\[INFO\] \[[0-9]+\.[0-9]+\] \[test_peer\]: ready)")))
      << peer.lines()[*ready];
    ASSERT_TRUE(peer.send_signal(signo));
    const auto status = peer.wait_for_exit(10s);
    ASSERT_TRUE(status) << "signal " << signo << ": " << peer.text();
    EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe();
    // The process may be gone while its last output is still unread; once the end is reached, the
    // two lookups below need no waiting time.
    ASSERT_TRUE(peer.wait_for_output_end(5s));
    const auto hook = peer.wait_for_line("shutdown hook ran", 0ms);
    const auto returned = peer.wait_for_line("spin returned", 0ms);
    ASSERT_TRUE(hook && returned) << peer.text();
    // Both are line indices: the hook's line must come before the one main prints after spin().
    EXPECT_LT(*hook, *returned);
  }
}

}  // namespace

int main(int argc, char ** argv)
{
  ::setenv("ROS_DOMAIN_ID", std::to_string(korvane_testing::test_domain_id()).c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  // The domain is set before this call, because the suite's rclcpp::init() runs inside it.
  return RUN_ALL_TESTS();
}
