// Faults while commands flow: the arbiter dies and comes back; the broker goes away.
#include <gtest/gtest.h>

#include <signal.h>

#include "system.hpp"

using namespace system_tests;
using vehicle_sim::id::kEpsCmd;
using vehicle_sim::id::kMcuCmd;

namespace {

constexpr auto kReach = 3s;
constexpr auto kStartUp = 60s;

class Faults : public ::testing::Test
{
protected:
  void SetUp() override
  {
    SKIP_IF_TOO_SLOW_FOR_THE_SYSTEM();
    sys_ = std::make_unique<System>();
    sys_->start_all();
    sys_->sim("sbus ok throttle=1392 gear=1792 steer=992 sweep=1792");
    ASSERT_TRUE(sys_->wait_started(kStartUp)) << sys_->report();
    ASSERT_TRUE(sys_->wait_frame(kMcuCmd, kDriving, kStartUp)) << "the radio never drove the bus\n"
                                                               << sys_->report();
    if (!sys_->wait_steady(kMcuCmd, kDriving, 2s, 20s)) {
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

  const Bytes kDriving = mcu_payload(1500, 1, false);
  std::unique_ptr<System> sys_;
};

TEST_F(Faults, DeadArbiterGivesTheSafeCommandAndItsRestartResumes)
{
  sys_->drain();
  sys_->kill(Program::Arbiter, SIGKILL);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<Bytes> before_safe;
  auto safe = sys_->wait_frame(
    [&](const CanMsg & m) {
      if (m.id != kMcuCmd) {
        return false;
      }
      if (bytes(m) == kSafeMcu) {
        return true;
      }
      before_safe.push_back(bytes(m));
      return false;
    },
    kReach);
  ASSERT_TRUE(safe) << "the bridge kept sending after its command source died";
  const auto ms =
    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // The bridge drops a command 100 ms old at its next 50 ms tick; measured, not asserted.
  std::printf("safe motor command %.1f ms after the arbiter was killed\n", ms);
  RecordProperty("safe_after_kill_ms", static_cast<int>(ms));
  for (const auto & b : before_safe) {
    EXPECT_EQ(b, kDriving) << "frame between the kill and the safe command: " << hex(b);
  }
  EXPECT_TRUE(sys_->wait_frame(kEpsCmd, kSafeEps, kReach));
  // And it stays safe while nobody commands.
  EXPECT_FALSE(sys_->wait_frame(kMcuCmd, kDriving, 500ms));

  sys_->start(Program::Arbiter);
  EXPECT_TRUE(sys_->wait_frame(kMcuCmd, kDriving, kStartUp)) << "commands did not resume";
}

TEST_F(Faults, CanSideKeepsWorkingWithoutTheBroker)
{
  kt::MosquittoSub info(sys_->broker(), "vehicle/+/info");
  ASSERT_TRUE(info.wait_for_messages(1, kStartUp)) << "no status message before the broker stops";
  sys_->broker().stop();

  // The radio still drives the vehicle, the bridge still republishes the bus
  // (the steering rate comes from the steering unit's frames on can_data).
  struct Step
  {
    const char * sticks;
    Bytes mcu;
  } steps[] = {
    {"throttle=1792 gear=192", mcu_payload(3000, 2, false)},
    {"throttle=900", mcu_payload(0, 2, true)},
  };
  for (const auto & s : steps) {
    sys_->drain();
    sys_->sim(std::string("sbus ") + s.sticks);
    EXPECT_TRUE(sys_->wait_frame(kMcuCmd, s.mcu, kReach)) << s.sticks;
  }
  sys_->drain();
  sys_->sim("sbus steer=1792");
  EXPECT_TRUE(sys_->wait_frame(kEpsCmd, eps_payload(1234, 20), 10s))
    << "the steering rate never settled: the measured angle does not reach the radio";

  // Both MQTT programs carry on without their broker.
  EXPECT_TRUE(sys_->program(Program::Status).running()) << sys_->program(Program::Status).text();
  EXPECT_TRUE(sys_->program(Program::Position).running())
    << sys_->program(Program::Position).text();
}

}  // namespace
