// The radio receiver and the command arbiter together: the radio command
// must reach /mc_ctrl unchanged and win over a fresh autonomous command.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "radio_program.hpp"
#include "sbus_frames.hpp"

using namespace radio_test;
using korvane_testing::Process;

namespace {

// The arbiter program from the prefixes this test runs with.
std::string find_arbiter()
{
  // getenv returns null when the variable is unset, and a stream cannot be built from a null
  // pointer. The empty text then yields no prefixes, the function returns an empty string and the
  // test skips.
  const char * env = std::getenv("AMENT_PREFIX_PATH");
  std::stringstream ss(env ? env : "");
  std::string p;
  while (std::getline(ss, p, ':')) {
    const fs::path exe = fs::path(p) / "lib/ctrl_arbiter/ctrl_arbiter";
    // An empty element, as in "/a::/b", would turn exe into a path relative to the working
    // directory, so it is passed over. The first prefix with an executable wins, so the order of
    // the variable decides.
    if (!p.empty() && ::access(exe.c_str(), X_OK) == 0) {
      return exe.string();
    }
  }
  return {};
}

// Floats are compared exactly: wait_steady relies on this to show that a command passes without
// rounding.
bool same(const McCtrl & a, const McCtrl & b)
{
  return a.brake == b.brake && a.gear == b.gear && a.rpm == b.rpm && a.angle == b.angle &&
         a.angle_speed == b.angle_speed && a.sweep == b.sweep;
}

// Plays the autonomous side and listens to the result at once. Callbacks run on spinner_, while
// the test thread calls the wait methods, so last_ and count_ are touched only under mu_.
class Observer
{
public:
  explicit Observer(const McCtrl & autonomous)
  {
    node_ = std::make_shared<rclcpp::Node>("radio_arbiter_test");
    auto_pub_ = node_->create_publisher<McCtrl>("/auto_mc_ctrl", 10);
    sub_ = node_->create_subscription<McCtrl>("/mc_ctrl", 10, [this](McCtrl::SharedPtr m) {
      std::lock_guard<std::mutex> lk(mu_);
      last_ = *m;
      ++count_;
      cv_.notify_all();
    });
    // A fresh autonomous command all along.
    timer_ = node_->create_wall_timer(20ms, [this, autonomous] { auto_pub_->publish(autonomous); });
    exec_.add_node(node_);
    // Started last, when the subscription and timer whose callbacks it runs are in place.
    spinner_ = std::thread([this] { exec_.spin(); });
  }
  ~Observer()
  {
    // cancel makes spin return so that join can finish. Joining here keeps callbacks from running
    // on members that are being destroyed.
    exec_.cancel();
    spinner_.join();
  }

  bool wait_matched(std::chrono::milliseconds timeout = 10s)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Both directions must be discovered first: someone publishing /mc_ctrl and someone listening
    // to /auto_mc_ctrl.
    while (sub_->get_publisher_count() == 0 || auto_pub_->get_subscription_count() == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Waits until /mc_ctrl carries `want` on `n` consecutive messages.
  bool wait_steady(const McCtrl & want, int n, std::chrono::milliseconds timeout = 10s)
  {
    std::unique_lock<std::mutex> lk(mu_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int run = 0;
    // Counting starts from here, so a message received before the call does not add to the run.
    std::size_t seen = count_;
    while (run < n) {
      // The wait releases mu_ so the callback can store a message. The deadline covers the whole
      // call, not each message.
      if (!cv_.wait_until(lk, deadline, [&] { return count_ != seen; })) {
        return false;
      }
      seen = count_;
      // One differing message sets the run back to zero, so a command that alternates with another
      // never reaches n.
      run = same(last_, want) ? run + 1 : 0;
    }
    return true;
  }

  std::string last()
  {
    std::lock_guard<std::mutex> lk(mu_);
    return count_ ? describe(last_) : "nothing on /mc_ctrl";
  }

private:
  std::shared_ptr<rclcpp::Node> node_;
  rclcpp::Publisher<McCtrl>::SharedPtr auto_pub_;
  rclcpp::Subscription<McCtrl>::SharedPtr sub_;
  rclcpp::TimerBase::SharedPtr timer_;
  rclcpp::executors::SingleThreadedExecutor exec_;
  std::thread spinner_;
  std::mutex mu_;
  std::condition_variable cv_;
  McCtrl last_;
  std::size_t count_ = 0;
};

TEST(RadioWithArbiter, RadioCommandReachesMcCtrlUnchangedAndWins)
{
  const std::string arbiter_exe = find_arbiter();
  if (arbiter_exe.empty()) {
    GTEST_SKIP() << "ctrl_arbiter is not installed in AMENT_PREFIX_PATH";
  }
  Pty pty;
  // The program opens the slave end by name while the test writes to the master. The limits 3000
  // and 30 are the ones the expected radio command below is built from.
  ConfigPrefix prefix("{\"serial_port\": \"" + pty.name() +
                      "\", \"baudrate\": 100000, \"rmoctl_para\": {\"mcu_rpm_max\": 3000, "
                      "\"eps_angle_max\": 30}}");
  // Differs from the radio command in every argument but the first, so the two cannot be mistaken
  // for each other.
  const McCtrl autonomous = command(0, 2, 1234, 5.5f, 600, false);
  // An angle off the 0.0375-degree grid of the stick, to see it pass unrounded.
  sbus::Channels ch = sbus_test::driving_channels();
  ch[0] = 1001;
  // The angle is (1001 - 992) / 800 * 30 = 0.3375 degrees, computed in float because the
  // comparison is exact.
  const McCtrl radio = command(0, 1, 3000, (1001.0f - 992.0f) / 800.0f * 30.0f, 120, true);

  Observer obs(autonomous);
  Process arbiter({arbiter_exe});
  auto radio_prog = start_program(prefix);
  ASSERT_TRUE(obs.wait_matched()) << arbiter.text();

  // Baseline: with no radio frame sent yet, the autonomous command must get through. Without this,
  // the later switch to the radio would prove little.
  ASSERT_TRUE(obs.wait_steady(autonomous, 5)) << obs.last() << "\n" << arbiter.text();

  pty.send(sbus_test::pack(ch));
  EXPECT_TRUE(obs.wait_steady(radio, 10)) << obs.last() << "\n" << radio_prog->text();

  // Frame lost: the radio falls silent and the autonomous command takes over.
  pty.send(sbus_test::with_flags(sbus_test::kCentred, 0x04));
  EXPECT_TRUE(obs.wait_steady(autonomous, 5)) << obs.last();

  // Both programs must end by themselves on SIGINT, with exit code 0 and within 10 seconds each.
  for (Process * p : {&arbiter, radio_prog.get()}) {
    p->send_signal(SIGINT);
    const auto st = p->wait_for_exit(10s);
    EXPECT_TRUE(st && st->exited() && st->code() == 0) << p->text();
  }
}

}  // namespace

int main(int argc, char ** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  ::setenv("ROS_DOMAIN_ID", std::to_string(korvane_testing::test_domain_id()).c_str(), 1);
  // The domain must be in the environment before this call, since rclcpp reads it when the context
  // is initialised.
  rclcpp::init(argc, argv);
  const int result = RUN_ALL_TESTS();
  rclcpp::shutdown();
  return result;
}
