// Serial port of the SBUS radio receiver and the SBUS frame decoder.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sbus {

constexpr std::size_t kFrameSize = 25;
constexpr std::size_t kChannelCount = 16;
constexpr uint8_t kHeader = 0x0F;
constexpr uint8_t kFooter = 0x00;
constexpr uint8_t kFlagFrameLost = 0x04;
constexpr uint8_t kFlagFailsafe = 0x08;
// Largest read the reader makes; with at most 24 bytes kept between reads the
// accumulation buffer never exceeds kFrameSize - 1 + kMaxRead bytes.
constexpr std::size_t kMaxRead = 512;

using Frame = std::array<uint8_t, kFrameSize>;
using Channels = std::array<uint16_t, kChannelCount>;

// Link status: 1 valid, 0 failsafe, -1 frame lost / no valid data.
// Unpacks the 16 11-bit channels of `frame` into `channels` and returns the
// status that its flags byte reports. Header and footer are not checked.
int decode_frame(const Frame & frame, Channels & channels);

// Finds whole frames at the front of `buffer`: each accepted frame is handed
// to `on_frame` (pointing at its 25 bytes inside `buffer`) and consumed.
// Leaves at most kFrameSize - 1 bytes. Returns false when more than 24 bytes
// held no header at all; the buffer is then emptied.
bool sync_frames(std::vector<uint8_t> & buffer,
                 const std::function<void(const uint8_t *)> & on_frame);

}  // namespace sbus

class UartHandler
{
public:
  UartHandler(const std::string & port, int baudrate);
  ~UartHandler();

  UartHandler(const UartHandler &) = delete;
  UartHandler & operator=(const UartHandler &) = delete;

  // Opens the port raw, 8 data bits, even parity, 2 stop bits, at baudrate_.
  // On failure nothing stays open and fd_ is -1.
  bool open_serial();
  // Only after a successful open_serial(), and only once.
  void start_reading();
  // Safe to call any number of times, with or without a running thread.
  void stop_reading();

  // Channels 0 to 7; any other index reads 0.
  uint16_t get_channel_value(int index);
  bool get_data_safe();

  void print_hex(uint8_t * data, int length);

private:
  void read_loop();
  void parse_data(std::vector<uint8_t> & buffer);
  int sbus_parse();

  std::string port_;
  int32_t baudrate_;
  int32_t fd_ = -1;
  sbus::Frame sbus_frame_;  // reader thread only
  sbus::Channels channels_{};
  int32_t data_status_ = -1;
  std::atomic<bool> running_{false};
  std::thread read_thread_;
  std::mutex data_mutex_;  // guards channels_ and data_status_
};
