// Command cache: freshness boundary on a hand-driven clock, untouched output on
// an empty or stale cache, values stored as they came, and the safe command.
#include <gtest/gtest.h>

#include <chrono>

#include "mc/control_cache.hpp"

namespace {

struct FakeClock
{
  using rep = std::chrono::nanoseconds::rep;
  using period = std::chrono::nanoseconds::period;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<FakeClock>;
  static constexpr bool is_steady = true;

  static time_point now() { return current; }
  static void advance(duration d) { current += d; }

  static time_point current;
};
FakeClock::time_point FakeClock::current{std::chrono::hours(1)};

McCtrl command(uint8_t brake, uint8_t gear, uint16_t rpm, float angle, uint16_t rate, bool sweep)
{
  McCtrl c;
  c.brake = brake;
  c.gear = gear;
  c.rpm = rpm;
  c.angle = angle;
  c.angle_speed = rate;
  c.sweep = sweep;
  return c;
}

void expectSafe(const McCtrl & c) { EXPECT_EQ(c, command(1, 0, 0, 0.0f, 120, false)); }

TEST(ControlCache, FreshnessBoundaryIsWholeMilliseconds)
{
  using namespace std::chrono;
  struct Case
  {
    nanoseconds age;
    bool fresh;
  };
  const Case cases[] = {
    {nanoseconds(0), true},         {milliseconds(100), true},
    {microseconds(100900), true},  // truncated to 100
    {nanoseconds(100999999), true}, {milliseconds(101), false},
    {milliseconds(5000), false},
  };
  for (const auto & c : cases) {
    BasicControlCache<FakeClock> cache;
    const McCtrl stored = command(0, 1, 1500, 10.0f, 600, true);
    cache.update(stored);
    FakeClock::advance(c.age);
    McCtrl out = command(7, 7, 7, 7.0f, 7, false);
    const McCtrl before = out;
    EXPECT_EQ(cache.get(out), c.fresh) << c.age.count() << " ns";
    EXPECT_EQ(out, c.fresh ? stored : before) << c.age.count() << " ns";
  }
}

TEST(ControlCache, EmptyAndStaleLeaveTheArgumentUntouched)
{
  BasicControlCache<FakeClock> cache;
  McCtrl out = command(9, 3, 1234, -5.5f, 777, true);
  const McCtrl before = out;
  EXPECT_FALSE(cache.get(out));
  EXPECT_EQ(out, before);

  cache.update(command(0, 2, 10, 1.0f, 200, false));
  FakeClock::advance(std::chrono::milliseconds(150));
  EXPECT_FALSE(cache.get(out));
  EXPECT_EQ(out, before);

  // One new command makes it fresh again at once.
  const McCtrl next = command(0, 1, 99, 2.0f, 300, true);
  cache.update(next);
  EXPECT_TRUE(cache.get(out));
  EXPECT_EQ(out, next);
}

TEST(ControlCache, OutOfRangeFieldsStoredUnchanged)
{
  BasicControlCache<FakeClock> cache;
  const McCtrl wild = command(255, 6, 65535, -1.0e6f, 65535, true);
  cache.update(wild);
  McCtrl out;
  ASSERT_TRUE(cache.get(out));
  EXPECT_EQ(out, wild);
}

// The program's own cache on the steady clock.
TEST(SafeControl, EmptyCacheGivesTheSafeCommandThenTheStoredOne)
{
  expectSafe(get_safe_control());
  McCtrl out = command(3, 3, 3, 3.0f, 3, true);
  EXPECT_FALSE(control_cache.get(out));

  // Equal in every field to the safe command, yet a real, fresh command.
  control_cache.update(command(1, 0, 0, 0.0f, 120, false));
  EXPECT_TRUE(control_cache.get(out));
  expectSafe(out);

  const McCtrl cmd = command(0, 2, 3000, -20.0f, 900, true);
  control_cache.update(cmd);
  EXPECT_EQ(get_safe_control(), cmd);
}

}  // namespace
