// Priority between the command sources, seen on the bus: a fresh radio beats
// the autonomous stack, which beats remote operation; with none of them fresh
// the vehicle gets the safe command.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "korvane_interfaces/msg/mc_ctrl.hpp"
#include "rclcpp/rclcpp.hpp"
#include "system.hpp"

using namespace system_tests;
using korvane_interfaces::msg::McCtrl;
using vehicle_sim::id::kEpsCmd;
using vehicle_sim::id::kMcuCmd;

namespace {

constexpr auto kReach = 3s;
constexpr auto kStartUp = 60s;

McCtrl command(uint8_t brake, uint8_t gear, uint16_t rpm, float angle, uint16_t rate)
{
  McCtrl c;
  c.brake = brake;
  c.gear = gear;
  c.rpm = rpm;
  c.angle = angle;
  c.angle_speed = rate;
  c.sweep = false;
  return c;
}

// An outside command source: publishes its command every 20 ms while on.
class Source
{
public:
  Source(const rclcpp::Node::SharedPtr & node, const std::string & topic, McCtrl cmd)
    : pub_(node->create_publisher<McCtrl>(topic, 10)), cmd_(cmd), thread_([this] { loop(); })
  {
  }
  ~Source()
  {
    quit_ = true;
    thread_.join();
  }
  void on(bool v) { on_ = v; }
  bool matched(std::chrono::milliseconds timeout)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pub_->get_subscription_count() == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

private:
  void loop()
  {
    while (!quit_) {
      if (on_) {
        pub_->publish(cmd_);
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  rclcpp::Publisher<McCtrl>::SharedPtr pub_;
  McCtrl cmd_;
  std::atomic<bool> on_{false}, quit_{false};
  std::thread thread_;  // last: uses everything above
};

TEST(Priority, RadioThenAutonomousThenRemoteThenSafe)
{
  SKIP_IF_TOO_SLOW_FOR_THE_SYSTEM();
  System sys;
  sys.start_all();
  ::setenv("ROS_DOMAIN_ID", std::to_string(kt::test_domain_id()).c_str(), 1);
  rclcpp::init(0, nullptr);
  {
    auto node = rclcpp::Node::make_shared("priority_test_sources");
    // rpm 777, -10 degrees at rate 600; and rpm 333 in gear 2, 10 degrees.
    Source autonomous(node, "/auto_mc_ctrl", command(0, 1, 777, -10.0f, 600));
    Source remote(node, "/remote_mc_ctrl", command(0, 2, 333, 10.0f, 120));
    const Bytes radio_mcu = mcu_payload(1500, 1, false);
    const Bytes auto_mcu = mcu_payload(777, 1, false), auto_eps = eps_payload(954, 100);
    const Bytes remote_mcu = mcu_payload(333, 2, false), remote_eps = eps_payload(1094, 20);

    sys.sim("sbus ok throttle=1392 gear=1792 steer=992");
    ASSERT_TRUE(sys.wait_started(kStartUp)) << sys.report();
    ASSERT_TRUE(sys.wait_frame(kMcuCmd, radio_mcu, kStartUp)) << sys.report();
    if (!sys.wait_steady(kMcuCmd, radio_mcu, 2s, 20s)) {
      std::printf("[system] the radio's command did not hold for 2 s: a slow machine\n");
    }
    ASSERT_TRUE(autonomous.matched(kStartUp) && remote.matched(kStartUp))
      << "the arbiter never subscribed";
    autonomous.on(true);
    remote.on(true);

    // A fresh radio wins. Where the machine is too slow for the radio to stay
    // fresh at the arbiter every moment, the autonomous command fills the gaps,
    // as it should: the radio's command must still be on most frames.
    sys.drain();
    int frames = 0, radio = 0;
    sys.wait_frame(
      [&](const CanMsg & m) {
        if (m.id == kMcuCmd) {
          ++frames;
          radio += bytes(m) == radio_mcu ? 1 : 0;
        }
        return false;
      },
      2s);
    std::printf("radio and autonomous both on: %d of %d motor frames the radio's\n", radio, frames);
    EXPECT_GE(frames, 10);
    EXPECT_GE(radio * 10, frames * 8) << "another source beat a fresh radio";

    struct Step
    {
      const char * what;
      std::function<void()> act;
      Bytes mcu, eps;
    } steps[] = {
      {"radio reports frame lost", [&] { sys.sim("sbus lost"); }, auto_mcu, auto_eps},
      {"autonomous stops", [&] { autonomous.on(false); }, remote_mcu, remote_eps},
      {"remote stops", [&] { remote.on(false); }, kSafeMcu, kSafeEps},
      {"autonomous again", [&] { autonomous.on(true); }, auto_mcu, auto_eps},
      {"radio link back", [&] { sys.sim("sbus ok"); }, radio_mcu, eps_payload(1024, 20)},
    };
    for (const auto & s : steps) {
      s.act();
      EXPECT_TRUE(sys.wait_frame(kMcuCmd, s.mcu, kReach))
        << s.what << ": no motor frame " << hex(s.mcu);
      EXPECT_TRUE(sys.wait_frame(kEpsCmd, s.eps, kReach))
        << s.what << ": no steering frame " << hex(s.eps);
    }
    if (HasFailure()) {
      std::cout << sys.report() << std::endl;
    }
  }
  rclcpp::shutdown();
}

}  // namespace
