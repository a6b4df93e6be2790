// Republishes every frame read from the bus as a CanFrame on can_data.
#pragma once

#include <memory>

#include "korvane_interfaces/msg/can_frame.hpp"
#include "mc/can_driver.hpp"
#include "rclcpp/rclcpp.hpp"

struct CanHandlerContext
{
  std::shared_ptr<rclcpp::Node> node;
  std::shared_ptr<rclcpp::Publisher<korvane_interfaces::msg::CanFrame>> publisher;
};

// The driver's receive callback; `user_data` is a CanHandlerContext. Runs on the
// driver's receive thread.
void receiveHandler(const CANFrame & frame, void * user_data);

// The message for one frame: identifier without flags, exactly dlc data bytes.
korvane_interfaces::msg::CanFrame toCanFrameMsg(const CANFrame & frame);
