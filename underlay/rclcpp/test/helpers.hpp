// Waiting helpers shared by the tests: discovery and delivery take variable time, so
// tests wait for the event itself, with a generous limit.
#ifndef RCLCPP_TEST__HELPERS_HPP_
#define RCLCPP_TEST__HELPERS_HPP_

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "rclcpp/rclcpp.hpp"

namespace rclcpp_test {

using namespace std::chrono_literals;

// Topic names of their own per test process, so parallel test runs never meet.
inline std::string unique_topic(const std::string & base)
{
  return "rclcpp_test_" + std::to_string(::getpid()) + "/" + base;
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 10s)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

template <typename Pred>
bool spin_until(rclcpp::executors::SingleThreadedExecutor & executor, Pred pred,
                std::chrono::milliseconds timeout = 10s)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    executor.spin_once(20ms);
  }
  return true;
}

}  // namespace rclcpp_test

#endif  // RCLCPP_TEST__HELPERS_HPP_
