/*
 * A failed get() leaves its output untouched, so a stale or missing command is replaced whole by
 * the fixed braking one.
 */
#include "mc/control_cache.hpp"

template class BasicControlCache<std::chrono::steady_clock>;

ControlCache control_cache;

McCtrl safe_control()
{
  McCtrl c;
  c.brake = 1;
  c.gear = 0;
  c.rpm = 0;
  c.angle = 0.0f;
  c.angle_speed = 120;
  c.sweep = false;
  return c;
}

McCtrl get_safe_control()
{
  McCtrl result;  // every field zero
  if (!control_cache.get(result)) {
    result = safe_control();
  }
  return result;
}
