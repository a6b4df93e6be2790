// SocketCAN driver: one raw CAN socket bound to a named interface, a writer for
// classic frames and one receive thread that hands every frame to a callback.
#pragma once

#include <linux/can.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// One classic CAN frame as the bridge passes it around: the identifier without
// flag bits, the flags as booleans.
struct CANFrame
{
  uint32_t id;
  std::array<uint8_t, 8> data;
  uint8_t dlc;
  bool is_extended;
  bool is_rtr;
};

class CANDriver
{
public:
  using ReceiveCallback = std::function<void(const CANFrame &, void *)>;

  CANDriver();
  ~CANDriver();
  CANDriver(const CANDriver &) = delete;
  CANDriver & operator=(const CANDriver &) = delete;

  bool open(const std::string & interface_name);
  void close();
  bool sendFrame(const CANFrame & frame);

  // Install before open(): the receive thread reads these without a lock.
  void setReceiveCallback(ReceiveCallback callback, void * user_data);

  bool setFilter(const std::vector<can_filter> & filters);
  bool addFilter(const can_filter & filter);
  bool addFilters(const std::vector<can_filter> & filters);
  bool applyFilters();

private:
  void receiveThreadFunc();

  int socket_fd_;
  std::atomic<bool> running_;
  std::thread receive_thread_;
  ReceiveCallback receive_callback_;
  void * callback_user_data_;
  std::vector<can_filter> filters_;
  // Sends between their running check and the end of their write; close() waits
  // for them so that a descriptor is never written after it was closed (and
  // perhaps reused).
  std::atomic<int> sends_in_progress_;
};
