// Topics inside one process: name resolution, keep-last history while the executor is
// busy, unbounded payloads, samples that cannot be deserialised, simulated time.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blob.hpp"
#include "builtin_interfaces/msg/time.hpp"
#include "helpers.hpp"
#include "korvane_testing/process.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rcutils/logging.h"
#include "rosgraph_msgs/msg/clock.hpp"

using builtin_interfaces::msg::Time;
using namespace std::chrono_literals;
using rclcpp_test::spin_until;
using rclcpp_test::unique_topic;
using rclcpp_test::wait_until;

namespace {

// One default context serves the whole suite; a test that needs a second participant makes a
// context of its own.
class PubSub : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }
};

Time stamp(int32_t sec)
{
  Time t;
  t.sec = sec;
  return t;
}

TEST_F(PubSub, RelativeAndAbsoluteNamesMeetAndMessagesArriveInOrder)
{
  auto node = rclcpp::Node::make_shared("pubsub_names");
  const std::string relative = unique_topic("names");
  std::vector<int32_t> got;
  // Every callback form rclcpp accepts, on one topic.
  auto by_shared = node->create_subscription<Time>(
    relative, 10, [&](std::shared_ptr<Time> msg) { got.push_back(msg->sec); });
  // The offset marks the callback: message 2 is stored as 2 by the first subscription, 1002 by
  // this one and 2002 by the next.
  auto by_const_ref = node->create_subscription<Time>(
    "/" + relative, rclcpp::QoS(rclcpp::KeepLast(10)),
    [&](const std::shared_ptr<const Time> & msg) { got.push_back(1000 + msg->sec); });
  auto by_value = node->create_subscription<Time>(
    relative, rclcpp::QoS(10), [&](const Time & msg) { got.push_back(2000 + msg.sec); });
  auto pub = node->create_publisher<Time>("/" + relative, rclcpp::QoS(10));

  EXPECT_STREQ(pub->get_topic_name(), ("/" + relative).c_str());
  EXPECT_STREQ(by_shared->get_topic_name(), ("/" + relative).c_str());
  ASSERT_TRUE(wait_until([&] { return pub->get_subscription_count() == 3; }));
  EXPECT_EQ(by_shared->get_publisher_count(), 1u);

  pub->publish(stamp(1));
  pub->publish(std::make_unique<Time>(stamp(2)));
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  ASSERT_TRUE(spin_until(executor, [&] { return got.size() == 6; }));

  // How the three subscriptions interleave is left open; split by offset, the order within each
  // can be checked. 1002 goes to const_ref as 2.
  std::vector<int32_t> shared, const_ref, by_val;
  for (int32_t v : got) {
    (v >= 2000 ? by_val : v >= 1000 ? const_ref : shared).push_back(v % 1000);
  }
  EXPECT_EQ(shared, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(const_ref, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(by_val, (std::vector<int32_t>{1, 2}));
}

TEST_F(PubSub, InvalidNamesAreRefused)
{
  EXPECT_THROW(rclcpp::Node("bad-name"), rclcpp::exceptions::InvalidNodeNameError);
  EXPECT_THROW(rclcpp::Node("9lives"), rclcpp::exceptions::InvalidNodeNameError);
  EXPECT_THROW(rclcpp::Node("ok", "/trailing/"), rclcpp::exceptions::InvalidNamespaceError);

  auto node = std::make_shared<rclcpp::Node>("names_node", "/fleet");
  EXPECT_STREQ(node->get_fully_qualified_name(), "/fleet/names_node");
  EXPECT_STREQ(node->get_logger().get_name(), "fleet.names_node");
  auto cb = [](std::shared_ptr<Time>) {};
  // Empty, an empty part, a trailing slash, a space, a part that starts with a digit, and a ~ not
  // followed by a slash.
  for (const char * bad : {"", "a//b", "trailing/", "has space", "1digit", "/x/2y", "~bad"}) {
    EXPECT_THROW(node->create_subscription<Time>(bad, 1, cb),
                 rclcpp::exceptions::InvalidTopicNameError)
      << bad;
  }
  // A relative name goes under the namespace, ~ under the node's full name.
  EXPECT_STREQ(node->create_publisher<Time>("rel", 1)->get_topic_name(), "/fleet/rel");
  EXPECT_STREQ(node->create_publisher<Time>("~/private", 1)->get_topic_name(),
               "/fleet/names_node/private");
}

TEST_F(PubSub, KeepLastHistoryKeepsOnlyTheNewestWhileTheExecutorIsBusy)
{
  auto node = rclcpp::Node::make_shared("pubsub_depth");
  const std::string topic = unique_topic("depth");
  // Two signals in opposite directions: first_taken tells the test that the executor is inside the
  // callback, release lets the callback go on.
  std::promise<void> first_taken;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex mutex;
  std::vector<int32_t> got;
  auto sub = node->create_subscription<Time>(topic, rclcpp::QoS(10), [&](std::shared_ptr<Time> m) {
    {
      // The lock ends before the wait below, so a blocked callback does not hold the mutex.
      std::lock_guard<std::mutex> lock(mutex);
      got.push_back(m->sec);
    }
    // Message 0 alone blocks; a second set_value() on the promise would throw.
    if (m->sec == 0) {
      first_taken.set_value();
      released.wait();
    }
  });
  // A deep writer history, so that only the reader's depth decides what is kept.
  auto pub = node->create_publisher<Time>(topic, rclcpp::QoS(100));
  ASSERT_TRUE(wait_until([&] { return pub->get_subscription_count() == 1; }));

  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  std::thread spinner([&] { executor.spin(); });
  pub->publish(stamp(0));
  ASSERT_EQ(first_taken.get_future().wait_for(10s), std::future_status::ready);
  // The executor is stuck in message 0 meanwhile, so these pile up in a reader history ten deep.
  for (int32_t i = 1; i <= 50; ++i) {
    pub->publish(stamp(i));
  }
  // Wait until the reader has them, else the callback could resume early and take samples that
  // should have been pushed out.
  EXPECT_TRUE(pub->wait_for_all_acked(10s));
  release.set_value();
  // 50 is the newest and thus comes last, so its arrival means the executor has worked through the
  // rest.
  const bool done = wait_until([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !got.empty() && got.back() == 50;
  });
  executor.cancel();
  spinner.join();
  ASSERT_TRUE(done);
  // 0 was taken before the burst; of 1 to 50 the newest ten remain, 41 to 50.
  std::vector<int32_t> expected{0};
  for (int32_t i = 41; i <= 50; ++i) {
    expected.push_back(i);
  }
  EXPECT_EQ(got, expected);
}

// The handler runs on whichever thread logs, the spinner included, so readers and writer take this
// mutex.
std::mutex g_log_mutex;
// Shared by the tests below and not emptied between them; a test that needs a fresh count clears
// it.
std::vector<std::string> g_log_lines;

size_t count_log_lines(const std::string & needle)
{
  std::lock_guard<std::mutex> lock(g_log_mutex);
  size_t n = 0;
  for (const auto & line : g_log_lines) {
    n += line.find(needle) != std::string::npos ? 1 : 0;
  }
  return n;
}

// Samples the log accounts for as dropped: one per first line, N per "N more" line.
size_t dropped_in_log()
{
  std::lock_guard<std::mutex> lock(g_log_mutex);
  size_t n = 0;
  for (const auto & line : g_log_lines) {
    size_t more = 0;
    const auto at = line.find("dropped ");
    // The single-drop wording is tried first. Otherwise sscanf reads the number after "dropped ":
    // "dropped 49 more samples" adds 49, and a line of another shape adds nothing.
    if (line.find("dropped a sample on") != std::string::npos) {
      ++n;
    } else if (at != std::string::npos &&
               std::sscanf(line.c_str() + at, "dropped %zu more samples", &more) == 1) {
      n += more;
    }
  }
  return n;
}

void capture_log(const rcutils_log_location_t *, int, const char * name, rcutils_time_point_value_t,
                 const char * format, va_list * args)
{
  char text[512];
  va_list copy;
  va_copy(copy, *args);
  std::vsnprintf(text, sizeof(text), format, copy);
  va_end(copy);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // The name may be null, which std::string does not accept.
  g_log_lines.push_back(std::string(name ? name : "") + ": " + text);
}

TEST_F(PubSub, UnboundedPayloadsArriveAndUndecodableSamplesAreDroppedWithALogLine)
{
  using rclcpp_test::Blob;
  using rclcpp_test::ShortBlob;
  const std::string topic = "/" + unique_topic("blob");
  auto node = rclcpp::Node::make_shared("pubsub_blob");
  std::vector<Blob> got;
  auto sub =
    node->create_subscription<Blob>(topic, 10, [&](Blob::SharedPtr m) { got.push_back(*m); });
  auto pub = node->create_publisher<Blob>(topic, 10);

  // A peer whose type carries the same name but a shorter layout: its own participant.
  auto other_context = std::make_shared<rclcpp::Context>();
  other_context->init(0, nullptr);
  auto other =
    std::make_shared<rclcpp::Node>("pubsub_short", rclcpp::NodeOptions().context(other_context));
  auto short_pub = other->create_publisher<ShortBlob>(topic, 10);
  // Both writers must have seen the reader: a sample written before that is lost.
  ASSERT_TRUE(wait_until([&] {
    return pub->get_subscription_count() == 1 && short_pub->get_subscription_count() == 1;
  }));

  // Swapped before the first bad sample goes out, so that no drop line escapes the count.
  auto previous = rcutils_logging_get_output_handler();
  rcutils_logging_set_output_handler(&capture_log);
  Blob rejected;
  rejected.tag = rclcpp_test::kRejectedTag;
  pub->publish(rejected);
  short_pub->publish(ShortBlob{7});
  Blob big;
  big.tag = 1;
  big.data.assign(200000, 0x5a);  // larger than a datagram: fragmented on the wire
  pub->publish(big);

  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  const char * dropped_line = "could not be deserialised";
  const bool arrived =
    spin_until(executor, [&] { return !got.empty() && count_log_lines(dropped_line) == 1; });
  // Acknowledged means the short sample has reached the reader, so the spin_some() after it can
  // take it if the loop above had not.
  const bool short_acked = short_pub->wait_for_all_acked(10s);
  executor.spin_some();
  const size_t lines_while_subscribed = count_log_lines(dropped_line);
  sub.reset();  // reports what it counted since the first line
  // Restored after sub.reset(), not before: the reader's closing line is logged during the reset
  // and must still be captured.
  rcutils_logging_set_output_handler(previous);
  other.reset();
  other_context->shutdown("test over");

  ASSERT_TRUE(arrived) << got.size() << " received, " << count_log_lines(dropped_line) << " lines";
  ASSERT_TRUE(short_acked);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tag, 1u);
  EXPECT_EQ(got[0].data, big.data);
  // The second drop, within a second of the first, waits for the reader's last line.
  EXPECT_EQ(lines_while_subscribed, 1u);
  EXPECT_EQ(count_log_lines(dropped_line), 2u);
  // One from the first line and one from the closing "1 more" line: both bad samples are accounted
  // for.
  EXPECT_EQ(dropped_in_log(), 2u);
}

TEST_F(PubSub, SimulatedTimeFollowsTheClockTopic)
{
  auto sim = std::make_shared<rclcpp::Node>(
    "pubsub_sim", rclcpp::NodeOptions().arguments({"--ros-args", "-p", "use_sim_time:=true"}));
  auto wall = rclcpp::Node::make_shared("pubsub_wall");
  EXPECT_TRUE(sim->get_clock()->ros_time_is_active());
  EXPECT_FALSE(wall->get_clock()->ros_time_is_active());
  // No /clock message has come yet, so simulated time stands at zero.
  EXPECT_EQ(sim->now().nanoseconds(), 0);
  EXPECT_EQ(sim->now().get_clock_type(), RCL_ROS_TIME);
  // Real time counts from 1970; 1.5e9 s lies in 2017, so a clock stuck near zero fails.
  EXPECT_GT(wall->now().seconds(), 1.5e9);

  auto clock_pub = wall->create_publisher<rosgraph_msgs::msg::Clock>("/clock", 10);
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(sim);
  // The /clock reader is best effort: publish until the time shows.
  auto set_and_wait = [&](int32_t sec, uint32_t nanosec) {
    rosgraph_msgs::msg::Clock msg;
    msg.clock.sec = sec;
    msg.clock.nanosec = nanosec;
    // LL makes the product 64 bits wide: 42 s and 5 ns give 42000000005, beyond int32_t.
    const int64_t expected = sec * 1000000000LL + nanosec;
    return spin_until(executor, [&] {
      clock_pub->publish(msg);
      return sim->now().nanoseconds() == expected;
    });
  };
  EXPECT_TRUE(set_and_wait(42, 5));
  EXPECT_TRUE(set_and_wait(10, 0));  // stepped back
  // Both sides carry ROS time, since a difference between clock types throws.
  EXPECT_EQ((sim->now() - rclcpp::Time(0, 0, RCL_ROS_TIME)).nanoseconds(), 10000000000LL);
}

// Any process on the domain can send undecodable samples as fast as it likes: they cost a
// first line, then at most one line a second, and the lines account for every one of them.
TEST_F(PubSub, AFloodOfUndecodableSamplesIsLoggedOnceASecondWithTheCount)
{
  using rclcpp_test::Blob;
  const std::string topic = "/" + unique_topic("flood");
  auto node = rclcpp::Node::make_shared("pubsub_flood");
  // Written by the spinner thread and polled by the test thread. Batches count from 1, so the
  // initial 0 matches none.
  std::atomic<uint32_t> last_good{0};
  // Depths above one batch: every sample is taken, none overwritten.
  auto sub =
    node->create_subscription<Blob>(topic, 64, [&](Blob::SharedPtr m) { last_good = m->tag; });
  auto pub = node->create_publisher<Blob>(topic, 64);
  ASSERT_TRUE(wait_until([&] { return pub->get_subscription_count() == 1; }));
  {
    // Lines of the test above would otherwise add to both counts.
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_lines.clear();
  }
  auto previous = rcutils_logging_get_output_handler();
  rcutils_logging_set_output_handler(&capture_log);
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  std::thread spinner([&] { executor.spin(); });

  Blob rejected;
  rejected.tag = rclcpp_test::kRejectedTag;
  Blob good;
  size_t sent_bad = 0;
  bool delivered = true;
  const auto start = std::chrono::steady_clock::now();
  // Batches of rejected samples, each closed by a good one: once it arrived, the executor
  // has taken the whole batch.
  for (uint32_t batch = 1; delivered && std::chrono::steady_clock::now() - start < 2500ms;
       ++batch) {
    // 50 rejected and one good make 51 samples, which fits the depth of 64 on both sides; a batch
    // beyond that needs a greater depth.
    for (int i = 0; i < 50; ++i, ++sent_bad) {
      pub->publish(rejected);
    }
    good.tag = batch;
    pub->publish(good);
    // A closer that does not come ends the loop at its next check; the spinner is still stopped
    // before the ASSERT reports it.
    delivered = wait_until([&] { return last_good.load() == batch; });
  }
  const double seconds =
    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The order counts: the spinner must be done with the subscription's callbacks before the reset,
  // the reset logs the remaining count, and the handler is put back last.
  executor.cancel();
  spinner.join();
  sub.reset();
  rcutils_logging_set_output_handler(previous);

  ASSERT_TRUE(delivered) << "a batch closer never arrived";
  const size_t lines = count_log_lines("could not be deserialised");
  // Rejected samples sent and drops logged must be equal: a lost sample or a wrong count shows
  // here.
  EXPECT_EQ(dropped_in_log(), sent_bad);
  // The first line, one a second over the flood, and what was left when the reader went.
  EXPECT_GE(lines, 3u);
  // At 2.6 s the limit is 4: the first line, two for the full seconds and the closing one.
  EXPECT_LE(lines, 2 + static_cast<size_t>(seconds))
    << sent_bad << " dropped in " << seconds << " s";
}

}  // namespace

int main(int argc, char ** argv)
{
  ::setenv("ROS_DOMAIN_ID", std::to_string(korvane_testing::test_domain_id()).c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
