// The simulated RTK receiver drives a circle counter-clockwise, starting east
// of its centre. Its course, as a receiver reports it: degrees clockwise from
// north, always in [0, 360), however many laps lie behind.
#pragma once

#include <cmath>

namespace vehicle_sim {

inline float circle_course_deg(double phase_rad)
{
  constexpr double kPi = 3.14159265358979323846;
  // The tangent of a counter-clockwise circle points 90 degrees left of the
  // radius: north at phase 0, west at a quarter lap.
  double c = std::fmod(-phase_rad * 180.0 / kPi, 360.0);  // (-360, 360)
  if (c < 0.0) {
    c += 360.0;
  }
  auto f = static_cast<float>(c) + 0.0f;  // + 0.0f: no "-0"
  // A hair under 360 in double can round up to 360 in single precision.
  return f >= 360.0f ? 0.0f : f;
}

}  // namespace vehicle_sim
