// The three command timers: motor controller and steering every 50 ms, vehicle
// control unit every 100 ms, each built from get_safe_control().
#pragma once

#include <memory>

#include "mc/can_driver.hpp"
#include "rclcpp/rclcpp.hpp"

// Creates the timers on `node` once; `driver` must outlive them.
void setupTimers(std::shared_ptr<rclcpp::Node> node, CANDriver & driver);

void mcuTimerTask(CANDriver & driver);
void epsTimerTask(CANDriver & driver);
void vcuTimerTask(CANDriver & driver);
