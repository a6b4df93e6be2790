// The road of a radio command: stick positions written as SBUS frames on the
// pty reach the bus as motor-controller and steering frames, through the radio
// program, the arbiter and the CAN bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "system.hpp"

using namespace system_tests;
using vehicle_sim::id::kEpsCmd;
using vehicle_sim::id::kEpsStatus;
using vehicle_sim::id::kMcuCmd;

namespace {

// Generous: these tests check what reaches the bus; the benchmark measures how fast.
constexpr auto kReach = 3s;
constexpr auto kStartUp = 60s;
constexpr auto kSteady = 2s;

class RadioRoad : public ::testing::Test
{
protected:
  void start(SystemOptions o = {})
  {
    SKIP_IF_TOO_SLOW_FOR_THE_SYSTEM();
    sys_ = std::make_unique<System>(std::move(o));
    sys_->start_all();
    // Sticks centred, gear 1: no brake, no speed, gear code 1 -- unlike the safe command.
    sys_->sim("sbus ok steer=992 throttle=992 gear=1792 sweep=1792");
    ASSERT_TRUE(sys_->wait_started(kStartUp)) << sys_->report();
    ASSERT_TRUE(sys_->wait_frame(kMcuCmd, mcu_payload(0, 1, false), kStartUp))
      << "the radio's command never reached the bus\n"
      << sys_->report();
    // Past the start-up's discovery traffic, where the machine allows it.
    if (!sys_->wait_steady(kMcuCmd, mcu_payload(0, 1, false), kSteady, 20s)) {
      std::printf("[system] the radio's command did not hold for 2 s: a slow machine\n");
    }
  }

  void TearDown() override
  {
    if (HasFailure() && sys_) {
      sys_->sim_state();
      std::cout << sys_->report() << std::endl;
    }
  }

  std::unique_ptr<System> sys_;
};

TEST_F(RadioRoad, SticksAndSwitchesBecomeCommandFrames)
{
  start();
  if (IsSkipped()) {
    return;
  }

  struct Case
  {
    const char * sticks;
    Bytes mcu;
    Bytes eps;
  } cases[] = {
    // throttle 1392 = 400 above centre: 400 x 3000 / 800 = 1500 rpm
    {"throttle=1392 gear=1792 steer=992", mcu_payload(1500, 1, false), eps_payload(1024, 20)},
    {"throttle=1792 gear=192", mcu_payload(3000, 2, false), eps_payload(1024, 20)},
    {"throttle=2047 gear=192", mcu_payload(3000, 2, false), eps_payload(1024, 20)},
    {"throttle=900 gear=1792", mcu_payload(0, 1, true), eps_payload(1024, 20)},
    {"throttle=992 gear=992", mcu_payload(0, 0, false), eps_payload(1024, 20)},
    // steer 1792 = full right: 30 degrees, raw 30 x 7 + 1024 = 1234, still far: top rate
    {"steer=1792 throttle=1192 gear=1792", mcu_payload(750, 1, false), eps_payload(1234, 250)},
  };
  for (const auto & c : cases) {
    sys_->drain();
    sys_->sim(std::string("sbus ") + c.sticks);
    const auto t0 = std::chrono::steady_clock::now();
    auto mcu = sys_->wait_frame(kMcuCmd, c.mcu, kReach);
    EXPECT_TRUE(mcu) << c.sticks << ": no motor frame " << hex(c.mcu);
    const auto ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0);
    std::printf("%-36s motor frame after %6.1f ms\n", c.sticks, ms.count());
    // The steering frame of a fresh angle leaves at the top rate before the
    // steering unit has moved; later ones slow down (next test).
    if (c.eps[6] == 250) {
      EXPECT_TRUE(sys_->wait_frame(
        [&](const CanMsg & m) { return m.id == kEpsCmd && m.data[3] == 0x04 && m.data[4] == 0xD2; },
        kReach))
        << c.sticks << ": no steering frame for 30 degrees";
    } else {
      EXPECT_TRUE(sys_->wait_frame(kEpsCmd, c.eps, kReach))
        << c.sticks << ": no steering frame " << hex(c.eps);
    }
  }
}

TEST_F(RadioRoad, SteeringRateFallsAsTheAngleReachesItsTarget)
{
  // A slow steering unit, so that several rates show on the way.
  SystemOptions o;
  o.sim_args = {"--steer-scale", "0.1"};
  start(o);
  if (IsSkipped()) {
    return;
  }
  sys_->drain();
  sys_->sim("sbus steer=1792");  // 30 degrees
  std::vector<int> rates;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = sys_->wait_frame([](const CanMsg & f) { return f.id == kEpsCmd; }, 1s);
    if (!m || m->data[3] != 0x04 || m->data[4] != 0xD2) {
      continue;  // still the old angle
    }
    uint8_t x = 0;
    for (int i = 0; i < 7; ++i) {
      x ^= m->data[static_cast<std::size_t>(i)];
    }
    EXPECT_EQ(x, m->data[7]) << "check byte of " << hex(bytes(*m));
    rates.push_back(m->data[6]);
    if (m->data[6] == 20) {
      break;
    }
  }
  ASSERT_FALSE(rates.empty()) << "no steering frame for 30 degrees";
  EXPECT_EQ(rates.front(), 250);  // 30 degrees away: the top rate
  EXPECT_EQ(rates.back(), 20);    // there: the lowest rate
  // On the way, rates in between. (Not strictly falling: where the machine is
  // too slow for the radio to stay fresh, the safe command turns the wheels back
  // for a moment and the rate rises again, as it should.)
  const auto between =
    std::count_if(rates.begin(), rates.end(), [](int r) { return r > 20 && r < 250; });
  EXPECT_GE(between, 1) << "the rate jumped from the top to the bottom";
  std::string seq;
  for (int r : rates) {
    seq += std::to_string(r) + " ";
  }
  std::printf("rate bytes on the way to 30 degrees: %s\n", seq.c_str());
  // The steering unit reports the target angle once there: raw 1234.
  EXPECT_TRUE(sys_->wait_frame(
    [](const CanMsg & f) { return f.id == kEpsStatus && f.data[3] == 0x04 && f.data[4] == 0xD2; },
    kReach));
}

TEST_F(RadioRoad, SweepSwitchSendsTheSweepingFramesOnChange)
{
  start();
  if (IsSkipped()) {
    return;
  }
  sys_->drain();
  sys_->sim("sbus sweep=192");
  const Bytes on1 = {0x01, 0x64, 0x64, 0x64, 0x64, 0x64, 0x64, 0x64};
  const Bytes on2(8, 0x64);
  const Bytes off(8, 0x00);
  EXPECT_TRUE(sys_->wait_frame(vehicle_sim::id::kVcuMotor1, on1, kReach));
  EXPECT_TRUE(sys_->wait_frame(vehicle_sim::id::kVcuMotor2, on2, kReach));
  sys_->sim("sbus sweep=1792");
  EXPECT_TRUE(sys_->wait_frame(vehicle_sim::id::kVcuMotor1, off, kReach));
  EXPECT_TRUE(sys_->wait_frame(vehicle_sim::id::kVcuMotor2, off, kReach));
  EXPECT_TRUE(sys_->sim_process().wait_for_line("sweeping off", kReach));
}

}  // namespace
