// The latest satellite fix as the position reporter keeps it, and the position
// JSON that it sends to the broker.
#pragma once

#include <cstdint>
#include <string>

struct GpsMes
{
  double lng = 0.0;
  double lat = 0.0;
  float course = 0.0f;
  int32_t mode = 0;
};

// The receiver's position quality as the telemetry backend numbers it:
// 5 (float RTK) is sent as 2 and 4 (fixed RTK) as 3, everything else as is.
int32_t mode_from_quality(int32_t p_quality);

// Fixed-point texts as a standard stream writes them: rounded to nearest,
// never in exponent form and never cut short, however large the value.
std::string lng_text(double lng);
std::string lat_text(double lat);
std::string course_text(float course);

// One compact JSON object, keys in byte order, ending in a line feed.
std::string position_json(const GpsMes & mes, int64_t timestamp_ms);

// Milliseconds since the Unix epoch on the system clock.
int64_t current_timestamp_ms();
