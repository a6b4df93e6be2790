// The far side of the bus for tests on a real vcan interface: a plain raw socket
// (to inspect whole kernel records), candump and cansend from can-utils.
#pragma once

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvane_testing/process.hpp"

namespace mc_test {

using namespace std::chrono_literals;

// True inside a User-Mode Linux guest: its timers and wake-ups are coarser than the
// host's, and its wall clock is its own to set.
inline bool inside_user_mode_linux()
{
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.find("User Mode Linux") != std::string::npos) {
      return true;
    }
  }
  return false;
}

class RawSocket
{
public:
  explicit RawSocket(const std::string & ifname = "vcan0")
  {
    fd_ = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd_ < 0) {
      throw std::runtime_error("RawSocket: socket: " + std::string(std::strerror(errno)));
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
    if (addr.can_ifindex == 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("RawSocket: cannot bind to " + ifname);
    }
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket &) = delete;
  RawSocket & operator=(const RawSocket &) = delete;

  bool send(uint32_t can_id, std::initializer_list<uint8_t> bytes)
  {
    can_frame f{};
    f.can_id = can_id;
    f.can_dlc = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), f.data);
    return ::write(fd_, &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  }

  // Only frames matching one kernel filter are received from now on.
  void set_filter(uint32_t can_id, uint32_t mask)
  {
    const can_filter f{can_id, mask};
    ::setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FILTER, &f, sizeof f);
  }

  // The next whole record of any identifier.
  std::optional<can_frame> receive_any(std::chrono::milliseconds timeout)
  {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
      return std::nullopt;
    }
    can_frame f{};
    if (::read(fd_, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) {
      return std::nullopt;
    }
    return f;
  }

  // The next whole record whose identifier word (flags included) is `can_id`.
  std::optional<can_frame> receive(uint32_t can_id, std::chrono::milliseconds timeout)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        continue;
      }
      can_frame f{};
      if (::read(fd_, &f, sizeof f) == static_cast<ssize_t>(sizeof f) && f.can_id == can_id) {
        return f;
      }
    }
  }

private:
  int fd_ = -1;
};

// candump -L on an interface, ready once it has seen a frame of our own.
class Candump
{
public:
  explicit Candump(const std::string & ifname = "vcan0")
    : proc_({"candump", "-L", ifname}), ifname_(ifname)
  {
  }

  // Sends marker frames until candump prints one: only then is its socket bound.
  bool ready(RawSocket & sock)
  {
    for (int i = 0; i < 100; ++i) {
      sock.send(kMarkerId, {0xEE});
      if (proc_.wait_for_line(" 7FD#EE", 100ms)) {
        return true;
      }
    }
    return false;
  }

  // Waits for a line " <ifname> <frame>" such as "0CF1051E#R"; returns its index.
  std::optional<std::size_t> wait_for(const std::string & frame,
                                      std::chrono::milliseconds timeout = 5000ms,
                                      std::size_t from_line = 0)
  {
    return proc_.wait_for_line(" " + ifname_ + " " + frame, timeout,
                               korvane_testing::Process::Stream::Out, from_line);
  }

  std::size_t count(const std::string & frame) const
  {
    return proc_.count_lines(" " + ifname_ + " " + frame, korvane_testing::Process::Stream::Out);
  }

  // Sends one marker and waits until candump prints it: every frame put on the
  // bus before it has been printed by then.
  bool mark(RawSocket & sock)
  {
    const std::size_t from = proc_.lines(korvane_testing::Process::Stream::Out).size();
    sock.send(kMarkerId, {0xEE});
    return wait_for("7FD#EE", 5000ms, from).has_value();
  }

  std::string text() const { return proc_.text(); }
  std::vector<std::string> lines() const
  {
    return proc_.lines(korvane_testing::Process::Stream::Out);
  }

  static constexpr uint32_t kMarkerId = 0x7FD;

private:
  korvane_testing::Process proc_;
  std::string ifname_;
};

// Runs a command to completion; true when it exited 0.
inline bool run(std::vector<std::string> argv, std::string * output = nullptr)
{
  korvane_testing::Process p(std::move(argv));
  const auto st = p.wait_for_exit(10s);
  p.wait_for_output_end(2s);
  if (output) {
    *output = p.text();
  }
  return st && st->exited() && st->code() == 0;
}

inline bool cansend(const std::string & frame, const std::string & ifname = "vcan0")
{
  return run({"cansend", ifname, frame});
}

}  // namespace mc_test
