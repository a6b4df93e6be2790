// Arithmetic of the radio command where it is easy to get subtly wrong:
// single precision, the measured angle, and limits the configuration may
// push out of range. The channel tables run against the program itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "radio_ctrl/radio_command.hpp"

namespace rc = radio_command;

namespace {

TEST(MeasuredAngle, SteeringScaleInSinglePrecision)
{
  struct Case
  {
    uint8_t high, low;
    float degrees;
  };
  for (const Case & c :
       {Case{0x04, 0x00, 0.0f}, Case{0x04, 0x07, 1.0f}, Case{0x00, 0x00, -146.28572f},
        Case{0xFF, 0xFF, 9215.857f}, Case{0x02, 0xF6, -38.0f}}) {
    EXPECT_EQ(rc::measured_angle(c.high, c.low), c.degrees)
      << std::hex << int(c.high) << " " << int(c.low);
  }
}

TEST(TargetAngle, StickEndsGoBeyondTheLimit)
{
  EXPECT_EQ(rc::target_angle(992, 30.0f), 0.0f);
  EXPECT_EQ(rc::target_angle(1792, 30.0f), 30.0f);
  EXPECT_EQ(rc::target_angle(192, 30.0f), -30.0f);
  EXPECT_EQ(rc::target_angle(2047, 30.0f), 39.5625f);
  EXPECT_EQ(rc::target_angle(0, 30.0f), -37.2f);
}

TEST(SteeringRate, StaysWithinItsRangeForAnyInput)
{
  EXPECT_EQ(rc::steering_rate(0.0f, 0.0f), 120);
  EXPECT_EQ(rc::steering_rate(1.0f, 0.0f), 137);
  EXPECT_EQ(rc::steering_rate(0.0f, 10.0f), 1375);
  EXPECT_EQ(rc::steering_rate(0.0f, 11.0f), 1500);
  EXPECT_EQ(rc::steering_rate(std::numeric_limits<float>::infinity(), 0.0f), 1500);
  EXPECT_EQ(rc::steering_rate(std::nanf(""), 0.0f), 120);
}

// The target angle is a product and the rate starts from a difference with
// it: were the two fused into one multiply-subtract, as GCC may do on
// AArch64, the rate here would be 274. Channel 0 at 32 gives exactly -36.0
// once rounded to single precision; the unrounded product is a hair beyond.
TEST(MakeCommand, NoFusedMultiplySubtract)
{
  const rc::Sticks sticks{32, 992, 992, 992};
  const auto cmd = rc::make_command(sticks, {3000, 30.0f}, rc::measured_angle(0x02, 0xF6));
  EXPECT_EQ(cmd.angle, -36.0f);
  EXPECT_EQ(cmd.angle_speed, 275);
}

TEST(Throttle, LimitsOutsideTheFieldAreKeptSafe)
{
  struct Case
  {
    uint16_t channel;
    int32_t rpm_max;
    uint8_t brake;
    uint16_t rpm;
  };
  for (const Case & c : {
         Case{2047, 100000, 0, 65535},                               // beyond the 16-bit field
         Case{2047, std::numeric_limits<int32_t>::max(), 0, 65535},  // would overflow 32 bits
         Case{1792, -500, 0, 0},                                     // negative limit: no speed
         Case{991, std::numeric_limits<int32_t>::max(), 1, 0},
       }) {
    uint8_t brake = 9;
    uint16_t rpm = 9;
    rc::throttle(c.channel, c.rpm_max, brake, rpm);
    EXPECT_EQ(brake, c.brake) << c.channel << " " << c.rpm_max;
    EXPECT_EQ(rpm, c.rpm) << c.channel << " " << c.rpm_max;
  }
}

TEST(AngleLimit, NonFiniteOrHugeKeepsTheWheelsStraight)
{
  EXPECT_EQ(rc::angle_limit(30.0), 30.0f);
  EXPECT_EQ(rc::angle_limit(-12.5), -12.5f);
  EXPECT_EQ(rc::angle_limit(0.1), 0.1f);
  EXPECT_EQ(rc::angle_limit(std::numeric_limits<double>::quiet_NaN()), 0.0f);
  EXPECT_EQ(rc::angle_limit(std::numeric_limits<double>::infinity()), 0.0f);
  EXPECT_EQ(rc::angle_limit(1e300), 0.0f);
}

}  // namespace
