// Prints how long a frame takes from the serial line to the decoded channels
// (write on a pty master until get_channel_value() shows it), beside a
// baseline: a reader blocked in poll() on the same kind of pty, which is as
// fast as the line itself can deliver. Also how long stop_reading() takes.
// Figures only; nothing here fails on a number.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "radio_ctrl/uart_handler.hpp"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrames = 400;

struct Pty
{
  int master = -1, slave = -1;
  std::string name;
  Pty()
  {
    char n[128];
    if (::openpty(&master, &slave, n, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty");
    }
    name = n;
  }
  ~Pty()
  {
    ::close(master);
    ::close(slave);
  }
};

// The zero-filled frame already has its footer and a clear flags byte, so it decodes as valid;
// only channel 0 is set. For 300 (0x12C) f[1] is 0x2C and f[2] is 0x01.
sbus::Frame frame_with(uint16_t ch0)
{
  sbus::Frame f{};
  f[0] = 0x0F;
  f[1] = static_cast<uint8_t>(ch0 & 0xFF);
  f[2] = static_cast<uint8_t>(ch0 >> 8 & 0x07);
  return f;
}

void report(const char * what, std::vector<double> us)
{
  std::sort(us.begin(), us.end());
  // Cuts the rank down to a whole index without interpolating: for 50 samples the median is index
  // 24. The vector must not be empty, or size() - 1 wraps around.
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * (us.size() - 1))]; };
  std::printf("%-34s n=%zu  median %7.1f us  p90 %7.1f us  p99 %7.1f us  max %7.1f us\n", what,
              us.size(), at(0.5), at(0.9), at(0.99), us.back());
}

std::vector<double> handler_latency()
{
  Pty pty;
  UartHandler h(pty.name, 100000);
  if (!h.open_serial()) {
    throw std::runtime_error("open_serial");
  }
  h.start_reading();
  std::vector<double> us;
  for (int i = 0; i < kFrames; ++i) {
    // Runs from 100 to 499 over the 400 frames without repeating, and channels start at 0, so the
    // wait below cannot end on an earlier frame.
    const uint16_t v = static_cast<uint16_t>(100 + i % 1000);
    const sbus::Frame f = frame_with(v);
    const auto t0 = Clock::now();
    if (::write(pty.master, f.data(), f.size()) != static_cast<ssize_t>(f.size())) {
      throw std::runtime_error("write");
    }
    while (h.get_channel_value(0) != v) {
      std::this_thread::yield();
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // The changing pause, from 300 us to just under 2 ms, lets writes fall at different points of
    // the reader's 1 ms sleep between empty reads.
    std::this_thread::sleep_for(std::chrono::microseconds(300 + (i * 37) % 1700));
  }
  return us;
}

std::vector<double> baseline_latency()
{
  Pty pty;
  // A new pty works line by line and would hold the bytes back until a newline; raw mode lets
  // poll() wake for them at once.
  termios t{};
  ::tcgetattr(pty.slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(pty.slave, TCSANOW, &t);
  std::atomic<int> got{0};
  std::atomic<bool> run{true};
  std::thread reader([&] {
    uint8_t buf[512];
    int have = 0;
    while (run) {
      pollfd p{pty.slave, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        const ssize_t n = ::read(pty.slave, buf, sizeof buf);
        if (n > 0) {
          have += static_cast<int>(n);
          got = have;
        }
      }
    }
  });
  std::vector<double> us;
  for (int i = 0; i < kFrames; ++i) {
    const sbus::Frame f = frame_with(1);
    // got has settled here, as the previous round waited for all its bytes. Counting bytes rather
    // than reads also copes with a frame that arrives in pieces: after two frames got is 50 and
    // want is 75.
    const int want = got + static_cast<int>(f.size());
    const auto t0 = Clock::now();
    if (::write(pty.master, f.data(), f.size()) != static_cast<ssize_t>(f.size())) {
      throw std::runtime_error("write");
    }
    while (got < want) {
      std::this_thread::yield();
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::microseconds(300 + (i * 37) % 1700));
  }
  run = false;
  reader.join();
  return us;
}

std::vector<double> stop_time()
{
  std::vector<double> us;
  for (int i = 0; i < 50; ++i) {
    Pty pty;
    UartHandler h(pty.name, 100000);
    if (!h.open_serial()) {
      throw std::runtime_error("open_serial");
    }
    h.start_reading();
    std::this_thread::sleep_for(std::chrono::microseconds(500 + i * 97));
    const auto t0 = Clock::now();
    // Clears the running flag and joins, so the figure is mainly what is left of the reader's 1 ms
    // sleep.
    h.stop_reading();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

}  // namespace

// Keeps the handler's "opened and configured" lines out of the figures.
class QuietStdout
{
public:
  QuietStdout() : saved_(::dup(1))
  {
    // Text already buffered must go out first, or it would end up in /dev/null with the handler's
    // lines.
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout()
  {
    // Flushed while descriptor 1 still points to /dev/null; later the held text would reach the
    // real output.
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

private:
  int saved_;
};

int main()
{
  std::vector<double> base, handler, stop;
  {
    QuietStdout quiet;
    base = baseline_latency();
    handler = handler_latency();
    stop = stop_time();
  }
  report("pty write -> poll()ing reader", base);
  report("pty write -> decoded channel", handler);
  report("stop_reading()", stop);
  return 0;
}
