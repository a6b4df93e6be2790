// UartHandler on a real pseudo-terminal: the test plays the receiver on the
// master side and the handler reads the slave like a serial device.
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "sbus_frames.hpp"
#include "termios2_probe.hpp"

using namespace sbus_test;
using namespace std::chrono_literals;

namespace {

constexpr int kBaud = 100000;

class Pty
{
public:
  Pty()
  {
    char name[128];
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    name_ = name;
  }
  ~Pty()
  {
    ::close(master_);
    ::close(slave_);
  }
  Pty(const Pty &) = delete;
  Pty & operator=(const Pty &) = delete;

  const std::string & name() const { return name_; }
  int slave() const { return slave_; }
  void send(const Bytes & b) const { write_all(master_, b); }

  static void write_all(int fd, const Bytes & b)
  {
    std::size_t off = 0;
    while (off < b.size()) {
      const ssize_t n = ::write(fd, b.data() + off, b.size() - off);
      if (n <= 0) {
        throw std::runtime_error("write to pty failed");
      }
      off += static_cast<std::size_t>(n);
    }
  }

private:
  int master_ = -1, slave_ = -1;
  std::string name_;
};

bool wait_until(const std::function<bool()> & pred, std::chrono::milliseconds timeout = 5s)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool channels_are(UartHandler & h, const sbus::Channels & want)
{
  for (int k = 0; k < 8; ++k) {
    if (h.get_channel_value(k) != want[static_cast<std::size_t>(k)]) {
      return false;
    }
  }
  return true;
}

std::set<int> open_fds()
{
  std::set<int> fds;
  DIR * d = ::opendir("/proc/self/fd");
  const int own = ::dirfd(d);
  while (dirent * e = ::readdir(d)) {
    if (e->d_name[0] != '.') {
      fds.insert(std::stoi(e->d_name));
    }
  }
  ::closedir(d);
  fds.erase(own);
  return fds;
}

// Sends this process's stderr into a pipe so a test can wait for a report
// made on another thread.
class StderrPipe
{
public:
  StderrPipe()
  {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::runtime_error("pipe failed");
    }
    saved_ = ::dup(2);
    ::dup2(pipe_[1], 2);
  }
  ~StderrPipe()
  {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  bool wait_for(const std::string & needle, std::chrono::milliseconds timeout)
  {
    return wait_until(
      [&] {
        char buf[256];
        ssize_t n;
        while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) {
          text_.append(buf, static_cast<std::size_t>(n));
        }
        return text_.find(needle) != std::string::npos;
      },
      timeout);
  }
  const std::string & text() const { return text_; }

private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

TEST(UartHandlerPort, ConfiguresPtyAsRaw8E2AtTheGivenSpeed)
{
  Pty pty;
  // Start from a cooked line with the wrong framing, so every change shows.
  termios t{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &t), 0);
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARODD | CRTSCTS;
  t.c_iflag |= ICRNL | IXON | ISTRIP | INLCR | BRKINT;
  t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  t.c_oflag |= OPOST;
  ::cfsetspeed(&t, B9600);
  ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &t), 0);

  UartHandler h(pty.name(), kBaud);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(h.open_serial());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Serial port " + pty.name() + " opened and configured.\n");

  // What was asked of the driver: 8E2, raw, BOTHER at the given speed, and
  // every bit the set-up does not name as it was read.
  termios2_probe::LineSettings req{};
  ASSERT_TRUE(termios2_probe::last_request(req));
  EXPECT_TRUE(req.cs8 && req.parenb && req.cstopb && req.cread && req.clocal && req.bother);
  EXPECT_FALSE(req.parodd || req.crtscts);
  EXPECT_EQ(req.ispeed, static_cast<uint32_t>(kBaud));
  EXPECT_EQ(req.ospeed, static_cast<uint32_t>(kBaud));
  EXPECT_TRUE(termios2_probe::last_request_keeps_other_bits());

  // What the line reports back. The pty driver forces CS8 and CREAD and
  // clears PARENB on every set-up, so parity cannot be read back from it.
  termios2_probe::LineSettings s{};
  ASSERT_TRUE(termios2_probe::read_settings(pty.slave(), s));
  EXPECT_TRUE(s.cs8);
  EXPECT_TRUE(s.cstopb);
  EXPECT_TRUE(s.cread);
  EXPECT_TRUE(s.clocal);
  EXPECT_FALSE(s.parodd);
  EXPECT_FALSE(s.crtscts);
  EXPECT_TRUE(s.ignpar && s.inpck);
  EXPECT_FALSE(s.ignbrk || s.brkint || s.parmrk || s.istrip || s.inlcr || s.igncr || s.icrnl ||
               s.ixon);
  EXPECT_FALSE(s.opost);
  EXPECT_FALSE(s.echo || s.echonl || s.icanon || s.isig || s.iexten);
  EXPECT_EQ(s.vmin, 1);
  EXPECT_EQ(s.vtime, 0);
  EXPECT_TRUE(s.bother);
  EXPECT_EQ(s.ispeed, static_cast<uint32_t>(kBaud));
  EXPECT_EQ(s.ospeed, static_cast<uint32_t>(kBaud));
}

TEST(UartHandlerPort, FailuresReportTheStepAndLeaveNothingOpen)
{
  Pty pty;
  struct Case
  {
    std::string path;
    const char * report;
    bool fail_tcsets2;
  };
  for (const Case & c :
       {Case{"/nonexistent/ttySBUS", "open: ", false}, Case{"/dev/null", "ioctl TCGETS2: ", false},
        Case{pty.name(), "ioctl TCSETS2: ", true}}) {
    SCOPED_TRACE(c.path);
    termios2_probe::reset();
    if (c.fail_tcsets2) {
      termios2_probe::fail_next_tcsets2(EINVAL);
    }
    const auto before = open_fds();
    {
      UartHandler h(c.path, kBaud);
      testing::internal::CaptureStderr();
      testing::internal::CaptureStdout();
      EXPECT_FALSE(h.open_serial());
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      EXPECT_EQ(err.rfind(c.report, 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_EQ(open_fds(), before);
      // No thread was ever started: both calls just return.
      h.stop_reading();
      h.stop_reading();
      EXPECT_FALSE(h.get_data_safe());
    }
    EXPECT_EQ(open_fds(), before);
  }
}

TEST(UartHandlerReader, FollowsTheLinkStatusFrameByFrame)
{
  Pty pty;
  UartHandler h(pty.name(), kBaud);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(h.open_serial());
  testing::internal::GetCapturedStdout();

  EXPECT_FALSE(h.get_data_safe());
  EXPECT_TRUE(channels_are(h, all(0)));
  h.start_reading();

  pty.send(bytes(kDriving));
  ASSERT_TRUE(wait_until([&] { return h.get_data_safe(); }));
  EXPECT_TRUE(channels_are(h, driving_channels()));
  EXPECT_EQ(h.get_channel_value(7), 1792);
  EXPECT_EQ(h.get_channel_value(8), 0);
  EXPECT_EQ(h.get_channel_value(15), 0);
  EXPECT_EQ(h.get_channel_value(-1), 0);

  // Bytes a cooked line would translate, swallow or signal on must arrive as
  // they were sent: CR, LF, XON, XOFF, ^C, ^Z, DEL, ^V, ^D, ^R, ^U, bit 7 set.
  sbus::Frame ctl{};
  const Bytes raw = {0x0D, 0x0A, 0x11, 0x13, 0x03, 0x1A, 0x7F, 0x16, 0x04, 0x12, 0x15, 0xFF, 0x8F};
  ctl[0] = 0x0F;
  std::copy(raw.begin(), raw.end(), ctl.begin() + 1);
  sbus::Channels want;
  ASSERT_EQ(sbus::decode_frame(ctl, want), 1);
  pty.send(bytes(ctl));
  EXPECT_TRUE(wait_until([&] { return channels_are(h, want); }));
  EXPECT_TRUE(h.get_data_safe());

  // More than 24 bytes without a header: no valid data, channels kept.
  pty.send(Bytes(30, 0x55));
  EXPECT_TRUE(wait_until([&] { return !h.get_data_safe(); }));
  EXPECT_TRUE(channels_are(h, want));

  pty.send(bytes(kDriving));
  EXPECT_TRUE(wait_until([&] { return h.get_data_safe(); }));

  // Failsafe: channels still taken over, status not valid.
  pty.send(bytes(with_flags(kCentred, 0x08)));
  EXPECT_TRUE(wait_until([&] { return h.get_channel_value(2) == 992; }));
  EXPECT_FALSE(h.get_data_safe());

  // Several frames in one write: the last one counts.
  pty.send(cat({bytes(kCentred), bytes(with_flags(kDriving, 0x04)), bytes(kDriving)}));
  EXPECT_TRUE(wait_until([&] { return h.get_data_safe(); }));
  EXPECT_TRUE(channels_are(h, driving_channels()));

  // Frame lost.
  pty.send(bytes(with_flags(kCentred, 0x04)));
  EXPECT_TRUE(wait_until([&] { return h.get_channel_value(7) == 992; }));
  EXPECT_FALSE(h.get_data_safe());

  const auto t0 = std::chrono::steady_clock::now();
  h.stop_reading();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  h.stop_reading();
  EXPECT_TRUE(channels_are(h, all(992)));
}

// A pty master whose slave closes reads EIO, like a receiver unplugged from
// a USB adapter: the handler opens /dev/ptmx and the test holds the slave.
TEST(UartHandlerReader, ReadErrorEndsTheReaderAndFreezesTheState)
{
  const auto before = open_fds();
  UartHandler h("/dev/ptmx", kBaud);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(h.open_serial());
  testing::internal::GetCapturedStdout();
  auto after = open_fds();
  for (int fd : before) {
    after.erase(fd);
  }
  ASSERT_EQ(after.size(), 1u);
  const int master = *after.begin();
  ASSERT_EQ(::unlockpt(master), 0);
  auto open_slave = [master] {
    const int fd = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
  };
  int slave = open_slave();
  ASSERT_GE(slave, 0);

  StderrPipe err;
  h.start_reading();
  Pty::write_all(slave, bytes(kDriving));
  ASSERT_TRUE(wait_until([&] { return h.get_data_safe(); }));

  ::close(slave);
  ASSERT_TRUE(err.wait_for("read: ", 5s)) << err.text();
  EXPECT_NE(err.text().find("read: Input/output error"), std::string::npos) << err.text();

  // Nothing reads any more: a new frame on a reopened line changes nothing.
  slave = open_slave();
  Pty::write_all(slave, bytes(kCentred));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(h.get_data_safe());
  EXPECT_TRUE(channels_are(h, driving_channels()));

  const auto t0 = std::chrono::steady_clock::now();
  h.stop_reading();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ::close(slave);
}

}  // namespace
