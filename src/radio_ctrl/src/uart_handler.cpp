#include "radio_ctrl/uart_handler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "uart_termios2.hpp"

namespace sbus {

int decode_frame(const Frame & frame, Channels & channels)
{
  // Bytes 1..22 are one little-endian 176-bit number; channel k is bits
  // 11k..11k+10. Three bytes always cover an 11-bit field at any bit offset,
  // and for channel 15 the third byte is the flags byte, masked off here.
  for (std::size_t k = 0; k < kChannelCount; ++k) {
    const std::size_t bit = 11 * k;
    const std::size_t i = 1 + bit / 8;
    const uint32_t window = static_cast<uint32_t>(frame[i]) |
                            static_cast<uint32_t>(frame[i + 1]) << 8 |
                            static_cast<uint32_t>(frame[i + 2]) << 16;
    channels[k] = static_cast<uint16_t>((window >> (bit % 8)) & 0x7FF);
  }
  const uint8_t flags = frame[23];
  if (flags & kFlagFrameLost) {
    return -1;
  }
  if (flags & kFlagFailsafe) {
    return 0;
  }
  return 1;
}

bool sync_frames(std::vector<uint8_t> & buffer,
                 const std::function<void(const uint8_t *)> & on_frame)
{
  // Scan with an offset and drop the consumed prefix once at the end.
  std::size_t pos = 0;
  while (buffer.size() - pos >= kFrameSize) {
    const auto it =
      std::find(buffer.begin() + static_cast<std::ptrdiff_t>(pos), buffer.end(), kHeader);
    if (it == buffer.end()) {
      buffer.clear();
      return false;
    }
    const std::size_t head = static_cast<std::size_t>(it - buffer.begin());
    if (buffer.size() - head < kFrameSize) {
      pos = head;  // wait at the front for the rest of this candidate
      break;
    }
    if (buffer[head + kFrameSize - 1] == kFooter) {
      on_frame(buffer.data() + head);
      pos = head + kFrameSize;
    } else {
      pos = head + 1;
    }
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
  return true;
}

}  // namespace sbus

UartHandler::UartHandler(const std::string & port, int baudrate) : port_(port), baudrate_(baudrate)
{
}

UartHandler::~UartHandler()
{
  stop_reading();
  if (fd_ != -1) {
    ::close(fd_);
  }
}

bool UartHandler::open_serial()
{
  fd_ = ::open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) {
    std::perror("open");
    fd_ = -1;
    return false;
  }
  if (!uart_termios2::configure_sbus_line(fd_, baudrate_)) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  std::cout << "Serial port " << port_ << " opened and configured.\n" << std::flush;
  return true;
}

void UartHandler::start_reading()
{
  if (read_thread_.joinable()) {
    return;  // a second reader on the same fd would split the stream
  }
  running_ = true;
  read_thread_ = std::thread(&UartHandler::read_loop, this);
}

void UartHandler::stop_reading()
{
  running_ = false;
  if (read_thread_.joinable()) {
    read_thread_.join();
  }
}

uint16_t UartHandler::get_channel_value(int index)
{
  if (index < 0 || index > 7) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(data_mutex_);
  return channels_[static_cast<std::size_t>(index)];
}

bool UartHandler::get_data_safe()
{
  std::lock_guard<std::mutex> lock(data_mutex_);
  return data_status_ == 1;
}

void UartHandler::print_hex(uint8_t * data, int length)
{
  for (int i = 0; i < length; ++i) {
    std::printf("%02X ", data[i]);
  }
  std::printf("\n");
}

void UartHandler::read_loop()
{
  std::vector<uint8_t> buffer;
  buffer.reserve(sbus::kFrameSize - 1 + sbus::kMaxRead);
  uint8_t chunk[sbus::kMaxRead];
  while (running_) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer.insert(buffer.end(), chunk, chunk + n);
      parse_data(buffer);
    } else if (n == 0 || errno == EAGAIN || errno == EINTR) {
      ::usleep(1000);
    } else {
      // Status and channels stay as they are; nothing restarts the reader.
      std::perror("read");
      break;
    }
  }
}

void UartHandler::parse_data(std::vector<uint8_t> & buffer)
{
  const bool header_found = sbus::sync_frames(buffer, [this](const uint8_t * frame) {
    std::copy(frame, frame + sbus::kFrameSize, sbus_frame_.begin());
    sbus_parse();
  });
  if (!header_found) {
    std::lock_guard<std::mutex> lock(data_mutex_);
    data_status_ = -1;
  }
}

int UartHandler::sbus_parse()
{
  // One critical section: a reader sees the whole old frame or the whole new one.
  std::lock_guard<std::mutex> lock(data_mutex_);
  data_status_ = sbus::decode_frame(sbus_frame_, channels_);
  return data_status_;
}
