/*
 * Drives the simulated vehicle the way a controller would: hand-built CAN command frames go in
 * through on_frame, step advances simulated time, and getters and status frames show the result.
 * The model keeps its state between frames, so each check depends on the commands and steps before
 * it. A separate table test covers the course reported on a circular path, where rounding near a
 * full turn matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "vehicle_sim/course.hpp"
#include "vehicle_sim/model.hpp"

using namespace vehicle_sim;

namespace {

// Packs the speed low byte first, so 1500 (0x05DC) travels as DC 05. The last byte used holds the
// gear in bits 0-1 and the brake in bit 2.
CanMsg mcu(uint16_t rpm, uint8_t gear, bool brake, bool enabled = true)
{
  CanMsg m;
  m.id = id::kMcuCmd;
  m.extended = true;
  m.dlc = 8;
  m.data = {static_cast<uint8_t>(rpm & 0xFF), static_cast<uint8_t>(rpm >> 8),
            static_cast<uint8_t>(enabled), static_cast<uint8_t>((gear & 3) | (brake ? 4 : 0))};
  return m;
}

// Angles travel as angle * 7 + 1024, high byte first: 30 degrees gives 1234, or 04 D2. The last
// byte is the XOR of the seven before it, so it must be computed after they are filled in.
CanMsg eps(float angle, uint8_t rate)
{
  CanMsg m;
  m.id = id::kEpsCmd;
  m.dlc = 8;
  const auto raw = static_cast<int16_t>(angle * 7.0f + 1024.0f);
  m.data = {0x20,
            0,
            0,
            static_cast<uint8_t>(static_cast<uint16_t>(raw) >> 8),
            static_cast<uint8_t>(raw & 0xFF),
            0,
            rate,
            0};
  uint8_t x = 0;
  for (int i = 0; i < 7; ++i) {
    x ^= m.data[i];
  }
  m.data[7] = x;
  return m;
}

void run(VehicleModel & v, double seconds)
{
  // Rounding in t can shift the step count by one, so callers check only values that have settled.
  for (double t = 0; t < seconds; t += 0.01) {
    v.step(0.01);
  }
}

}  // namespace

TEST(VehicleModel, MotorFollowsTheDemandOnlyWhenDriving)
{
  VehicleModel v({5000.0, 1.0});
  EXPECT_EQ(v.motor_rpm(), 0);
  ASSERT_TRUE(v.on_frame(mcu(1500, 1, false)));
  v.step(0.1);
  EXPECT_EQ(v.motor_rpm(), 500);  // ramping, not jumping
  run(v, 1.0);
  EXPECT_EQ(v.motor_rpm(), 1500);
  EXPECT_EQ(v.gear(), 1);

  struct Case
  {
    const char * what;
    CanMsg cmd;
    uint16_t rpm;
  } cases[] = {
    {"brake", mcu(1500, 1, true), 0},
    {"neutral", mcu(1500, 0, false), 0},
    {"disabled", mcu(1500, 1, false, false), 0},
    {"reverse", mcu(800, 2, false), 800},
    {"limited", mcu(9000, 1, false), 6000},
  };
  // The cases share one model, and each starts at the speed the last one left.
  for (const auto & c : cases) {
    v.on_frame(c.cmd);
    run(v, 3.0);
    EXPECT_EQ(v.motor_rpm(), c.rpm) << c.what;
    EXPECT_EQ(v.mcu_status1_frame().data[0] | v.mcu_status1_frame().data[1] << 8, c.rpm) << c.what;
  }
}

TEST(VehicleModel, SteeringMovesTowardTheTargetAtTheCommandedRate)
{
  VehicleModel v;
  EXPECT_EQ(v.angle_raw(), 1024);
  v.step(1.0);
  EXPECT_EQ(v.angle_raw(), 1024);  // no command yet: stays straight
  v.on_frame(eps(30.0f, 20));      // slowest rate: 20 x 36 / 16.5 deg/s
  v.step(0.1);
  // About 4.36 degrees; one raw count is 1/7 degree, so the tolerance covers rounding to a count.
  EXPECT_NEAR(angle_from_raw(v.angle_raw()), 20 * 36 / 16.5 * 0.1, 0.2);
  run(v, 2.0);
  EXPECT_EQ(v.angle_raw(), 1234);  // 30 degrees, exactly, once there
  EXPECT_EQ(v.eps_status_frame().data[3], 0x04);
  EXPECT_EQ(v.eps_status_frame().data[4], 0xD2);

  v.on_frame(eps(-30.0f, 250));
  v.step(0.05);
  EXPECT_LT(v.angle_raw(), 1234 - 150);  // fast rate covers much more ground
  run(v, 1.0);
  EXPECT_EQ(v.angle_raw(), 814);

  CanMsg bad = eps(10.0f, 250);
  bad.data[7] ^= 0xFF;  // bad check byte: ignored by the steering unit
  // The angle rests at 814, so an accepted frame would show as movement toward 1094.
  v.on_frame(bad);
  run(v, 1.0);
  EXPECT_EQ(v.angle_raw(), 814);
}

TEST(VehicleModel, TracksSweepAndEnable)
{
  VehicleModel v;
  CanMsg m;
  m.id = id::kVcuEnable;
  m.dlc = 8;
  m.data[0] = 1;
  EXPECT_TRUE(v.on_frame(m));
  EXPECT_TRUE(v.vcu_enabled());
  // The payload still has data[0] = 1 from the enable frame.
  m.id = id::kVcuMotor1;
  EXPECT_TRUE(v.on_frame(m));
  EXPECT_TRUE(v.sweeping());
  m.data[0] = 0;
  v.on_frame(m);
  EXPECT_FALSE(v.sweeping());
  m.id = 0x123;
  EXPECT_FALSE(v.on_frame(m));
}

// The course of the simulated RTK fix, lap after lap: a receiver never
// reports a negative course or 360.
TEST(Course, StaysInOneTurnOverManyLaps)
{
  constexpr double kLap = 2.0 * 3.14159265358979323846;
  struct Case
  {
    double laps;
    float course;
  };
  // The course falls as the laps grow: 1000.9 laps leaves 0.9 of a turn, 324 degrees, hence 360 -
  // 324 = 36. The entries a hair either side of 3 laps matter because a value just under 360 can
  // round to 360 as a float.
  for (const Case c : {Case{0.0, 0.0f},
                       {0.25, 270.0f},
                       {0.5, 180.0f},
                       {0.75, 90.0f},
                       {1.0, 0.0f},
                       {2.25, 270.0f},
                       {2.75, 90.0f},
                       {3.0 - 1e-12, 0.0f},
                       {3.0 + 1e-12, 0.0f},
                       {10.5, 180.0f},
                       {1000.9, 36.0f}}) {
    const float got = circle_course_deg(c.laps * kLap);
    EXPECT_GE(got, 0.0f) << c.laps << " laps";
    EXPECT_LT(got, 360.0f) << c.laps << " laps";
    // Negative zero passes the >= 0 check, so its sign is tested separately.
    EXPECT_FALSE(std::signbit(got)) << c.laps << " laps";
    // A course just short of north is as good as north itself.
    const float off = std::fabs(got - c.course);
    // Measures the shorter way round: 359.9995 against 0 is off by 0.0005, not 359.9995.
    EXPECT_LT(std::min(off, 360.0f - off), 1e-3f) << c.laps << " laps: " << got;
  }
}
