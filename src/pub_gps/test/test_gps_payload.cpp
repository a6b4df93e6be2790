/*
 * Pins the exact text that goes out to the broker: the number formatting, the quality-to-mode
 * mapping, the assembled JSON and the clock behind its timestamp. The helpers are tested alone
 * first, then through position_json, whose output is compared byte for byte. Expected texts are
 * literals, so a change in rounding, key order or quoting fails here.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "gps_payload.hpp"

namespace {

struct TextCase
{
  double value;
  const char * lng_lat;  // 7 decimals
  const char * course;   // 1 decimal
};

TEST(GpsPayload, FixedPointTexts)
{
  // Values are rounded, not cut: 0.00000006 becomes 0.0000001 while 0.00000004 becomes zero. A
  // course of 359.96 becomes 360.0 and is not wrapped to 0.0.
  const TextCase cases[] = {
    {0.0, "0.0000000", "0.0"},
    {114.35712348, "114.3571235", "114.4"},
    {30.52876543, "30.5287654", "30.5"},
    {-0.5, "-0.5000000", "-0.5"},
    {-122.41941550, "-122.4194155", "-122.4"},
    {0.00000004, "0.0000000", "0.0"},
    {0.00000006, "0.0000001", "0.0"},
    {359.96, "359.9600000", "360.0"},
    {1e-300, "0.0000000", "0.0"},
    {12345678.0, "12345678.0000000", "12345678.0"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(lng_text(c.value), c.lng_lat);
    EXPECT_EQ(lat_text(c.value), c.lng_lat);
    EXPECT_EQ(course_text(static_cast<float>(c.value)), c.course);
  }
  // The course is single precision: 87.3f is 87.30000305..., still "87.3".
  EXPECT_EQ(course_text(87.3f), "87.3");
  EXPECT_EQ(course_text(0.25f), "0.2");  // exactly halfway: to even, as printf does
}

TEST(GpsPayload, HugeCoordinateIsWrittenWhole)
{
  const std::string text = lng_text(1e300);
  // 1e300 has 301 integer digits, followed by the point and 7 decimals, so a short fixed-size
  // buffer would cut it.
  ASSERT_EQ(text.size(), 301u + 8u);
  EXPECT_EQ(text.substr(0, 3), "100");
  EXPECT_EQ(text.substr(301), ".0000000");

  GpsMes m;
  m.lat = -1e300;
  const std::string json = position_json(m, 1);
  EXPECT_NE(json.find("\"lat\":\"-" + lng_text(1e300) + "\""), std::string::npos);
  EXPECT_EQ(json.back(), '\n');
}

TEST(GpsPayload, ModeFromQuality)
{
  // Only 5 and 4 are remapped, to 2 and 3; other values pass through, negatives and the 32-bit
  // limits included. Modes 2 and 3 therefore each have two source qualities.
  const struct
  {
    int32_t quality, mode;
  } cases[] = {{5, 2},
               {4, 3},
               {0, 0},
               {1, 1},
               {2, 2},
               {3, 3},
               {6, 6},
               {-1, -1},
               {INT32_MIN, INT32_MIN},
               {INT32_MAX, INT32_MAX}};
  for (const auto & c : cases) {
    EXPECT_EQ(mode_from_quality(c.quality), c.mode) << "p_quality " << c.quality;
  }
}

TEST(GpsPayload, PositionJson)
{
  // Before the first fix.
  EXPECT_EQ(position_json(GpsMes{}, 1700000000123),
            "{\"course\":\"0.0\",\"lat\":\"0.0000000\",\"lng\":\"0.0000000\",\"mode\":0,"
            "\"timestamp\":1700000000123}\n");

  GpsMes fix;
  fix.lat = 30.52876543;
  fix.lng = 114.35712348;
  fix.course = 87.3f;
  fix.mode = mode_from_quality(4);
  const std::string json = position_json(fix, 1712345678901);
  EXPECT_EQ(json,
            "{\"course\":\"87.3\",\"lat\":\"30.5287654\",\"lng\":\"114.3571235\",\"mode\":3,"
            "\"timestamp\":1712345678901}\n");
  // The 92 bytes include the final newline and a 13-digit timestamp.
  EXPECT_EQ(json.size(), 92u);

  // Signs must survive in each field, and -1.06 rounds to -1.1.
  GpsMes south_west;
  south_west.lat = -33.8688;
  south_west.lng = -0.5;
  south_west.course = -1.06f;
  south_west.mode = -7;
  EXPECT_EQ(position_json(south_west, 0),
            "{\"course\":\"-1.1\",\"lat\":\"-33.8688000\",\"lng\":\"-0.5000000\",\"mode\":-7,"
            "\"timestamp\":0}\n");
  // Beyond 32 bits the time stays an integer, not a floating-point number.
  EXPECT_NE(position_json(GpsMes{}, INT64_MAX).find("\"timestamp\":9223372036854775807}"),
            std::string::npos);
}

TEST(GpsPayload, TimestampIsEpochMilliseconds)
{
  // The bounds are wide so that only the unit and epoch matter: a count in seconds would be about
  // a thousand times too small, one in microseconds too large.
  const int64_t t = current_timestamp_ms();
  EXPECT_GT(t, 1600000000000);  // after 2020, in milliseconds rather than seconds
  EXPECT_LT(t, 4102444800000);  // before 2100
}

}  // namespace
