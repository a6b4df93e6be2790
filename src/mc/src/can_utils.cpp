#include "mc/can_utils.hpp"

#include <algorithm>
#include <exception>

korvane_interfaces::msg::CanFrame toCanFrameMsg(const CANFrame & frame)
{
  korvane_interfaces::msg::CanFrame msg;
  msg.id = frame.id;
  msg.dlc = frame.dlc;
  // The driver never delivers more than 8; the bound keeps the copy inside the array.
  const std::size_t n = std::min<std::size_t>(frame.dlc, frame.data.size());
  msg.data.assign(frame.data.begin(), frame.data.begin() + static_cast<std::ptrdiff_t>(n));
  return msg;
}

void receiveHandler(const CANFrame & frame, void * user_data)
{
  auto * context = static_cast<CanHandlerContext *>(user_data);
  // Own references for the duration of the call.
  const auto node = context->node;
  const auto publisher = context->publisher;
  if (!publisher) {
    return;
  }
  // An exception must not end the receive thread (it would end the process): the
  // frame is dropped and the first such failure logged.
  try {
    publisher->publish(toCanFrameMsg(frame));
  } catch (const std::exception & e) {
    if (node) {
      RCLCPP_ERROR_ONCE(node->get_logger(), "Failed to publish a received frame: %s", e.what());
    }
  }
}
