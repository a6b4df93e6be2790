// SocketCAN driver on a real vcan bus (inside User-Mode Linux on kernels without
// SocketCAN), with candump, cansend and a plain raw socket as the other side.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "can_test_peer.hpp"
#include "mc/can_driver.hpp"

namespace {

using namespace std::chrono_literals;
using mc_test::Candump;
using mc_test::cansend;
using mc_test::RawSocket;

// Frames handed to the receive callback, for waiting on from the test thread.
class Collector
{
public:
  // Static, with the object handed back through user: install() registers this, and the cast here
  // must match that type. Appending under mu_ before notifying lets a waiting test see the frame
  // as soon as it wakes.
  static void callback(const CANFrame & f, void * user)
  {
    auto * self = static_cast<Collector *>(user);
    std::lock_guard<std::mutex> lk(self->mu_);
    self->frames_.push_back(f);
    self->cv_.notify_all();
  }

  // Comes before open() in the tests, because the receive thread reads the callback without a
  // lock.
  void install(CANDriver & d) { d.setReceiveCallback(&Collector::callback, this); }

  // The first frame with this identifier, waiting for it.
  std::optional<CANFrame> wait_for(uint32_t id, std::chrono::milliseconds timeout = 5000ms)
  {
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<CANFrame> found;
    // The predicate rescans from the first frame each time, so one that arrived before the call is
    // found at once. The wait runs it with mu_ held, and on a timeout found stays empty.
    cv_.wait_for(lk, timeout, [&] {
      for (const auto & f : frames_) {
        if (f.id == id) {
          found = f;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::size_t count(uint32_t id)
  {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<std::size_t>(std::count_if(frames_.begin(), frames_.end(),
                                                  [id](const CANFrame & f) { return f.id == id; }));
  }

  std::size_t size()
  {
    std::lock_guard<std::mutex> lk(mu_);
    return frames_.size();
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CANFrame> frames_;
};

// Takes at most 8 bytes, since the copy into data is unchecked; dlc follows from their number. A
// test that needs a longer dlc sets it afterwards.
CANFrame frame(uint32_t id, std::vector<uint8_t> bytes, bool extended = false, bool rtr = false)
{
  CANFrame f{};
  f.id = id;
  std::copy(bytes.begin(), bytes.end(), f.data.begin());
  f.dlc = static_cast<uint8_t>(bytes.size());
  f.is_extended = extended;
  f.is_rtr = rtr;
  return f;
}

// Also counts the . and .. entries and the descriptor opendir itself holds, so the number is
// useful for comparing two calls, not as an absolute.
int open_fd_count()
{
  int n = 0;
  if (DIR * d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) {
      ++n;
    }
    ::closedir(d);
  }
  return n;
}

TEST(CanDriverSend, IdentifierFlagsAndZeroedRecord)
{
  RawSocket peer;
  Candump dump;
  ASSERT_TRUE(dump.ready(peer)) << dump.text();
  CANDriver d;
  ASSERT_TRUE(d.open("vcan0"));

  ASSERT_TRUE(d.sendFrame(frame(0x0CF1051E, {0, 0, 1, 4, 0, 0, 0, 0}, true)));
  ASSERT_TRUE(d.sendFrame(frame(0x0CF1051E, {}, true, true)));
  CANFrame eps = frame(0x469, {0x20, 0, 0, 4, 0, 0, 0x14, 0x30});
  ASSERT_TRUE(d.sendFrame(eps));
  // Bytes past dlc must not reach the wire.
  CANFrame short_frame = frame(0x123, {0x11, 0x22, 0x33});
  std::fill(short_frame.data.begin() + 3, short_frame.data.end(), 0xAA);
  ASSERT_TRUE(d.sendFrame(short_frame));

  EXPECT_TRUE(dump.wait_for("0CF1051E#0000010400000000")) << dump.text();
  EXPECT_TRUE(dump.wait_for("0CF1051E#R")) << dump.text();
  EXPECT_TRUE(dump.wait_for("469#2000000400001430")) << dump.text();
  EXPECT_TRUE(dump.wait_for("123#112233")) << dump.text();

  // The kernel passes the whole record through: check the word and every byte.
  struct Expect
  {
    uint32_t word;
    uint8_t dlc;
  };
  // In sending order, because receive() discards records that do not match while it looks for one.
  // The flags sit in the top bits of the word: 0x0CF1051E becomes 0x8CF1051E when extended and
  // 0xCCF1051E when it is a remote request too.
  for (const Expect & e :
       {Expect{0x0CF1051E | CAN_EFF_FLAG, 8}, Expect{0x0CF1051E | CAN_EFF_FLAG | CAN_RTR_FLAG, 0},
        Expect{0x469, 8}, Expect{0x123, 3}}) {
    const auto rec = peer.receive(e.word, 2000ms);
    ASSERT_TRUE(rec) << std::hex << e.word;
    // The identifier fills bytes 0 to 3 and the length byte 4, so 5 to 7 are read through a byte
    // pointer; leftovers there would show that the driver had not zeroed its record.
    const auto * raw = reinterpret_cast<const uint8_t *>(&*rec);
    EXPECT_EQ(rec->can_dlc, e.dlc) << std::hex << e.word;
    EXPECT_EQ(raw[5], 0);  // reserved
    EXPECT_EQ(raw[6], 0);
    EXPECT_EQ(raw[7], 0);
    for (int i = e.dlc; i < 8; ++i) {
      EXPECT_EQ(rec->data[i], 0) << std::hex << e.word << " byte " << i;
    }
  }
}

TEST(CanDriverSend, LengthAboveEightIsRefused)
{
  RawSocket peer;
  Candump dump;
  ASSERT_TRUE(dump.ready(peer)) << dump.text();
  CANDriver d;
  ASSERT_TRUE(d.open("vcan0"));

  CANFrame f = frame(0x3FF, {1, 2, 3, 4, 5, 6, 7, 8});
  f.dlc = 9;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(d.sendFrame(f));
  f.dlc = 255;
  EXPECT_FALSE(d.sendFrame(f));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("write: "), std::string::npos) << err;

  // The marker is a barrier: a refused frame that had still gone out would have been printed
  // before it, so no sleep is needed.
  ASSERT_TRUE(dump.mark(peer));
  EXPECT_EQ(dump.count("3FF#"), 0u) << dump.text();
}

TEST(CanDriverSend, RefusedWhileStoppedWithoutAReport)
{
  CANDriver d;
  const CANFrame f = frame(0x100, {1});
  // The capture spans all the calls, so neither the refusals before open() and after close() nor
  // the second close() may print, unlike a refused length.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(d.sendFrame(f));
  ASSERT_TRUE(d.open("vcan0"));
  EXPECT_TRUE(d.sendFrame(f));
  d.close();
  EXPECT_FALSE(d.sendFrame(f));
  d.close();  // twice: nothing happens
  EXPECT_FALSE(d.sendFrame(f));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CanDriverSend, WriteOnADownInterfaceIsReported)
{
  CANDriver d;
  ASSERT_TRUE(d.open("vcan0"));
  ASSERT_TRUE(mc_test::run({"ip", "link", "set", "down", "vcan0"}));
  testing::internal::CaptureStderr();
  const bool sent = d.sendFrame(frame(0x100, {1}));
  const std::string err = testing::internal::GetCapturedStderr();
  // The result and the text are stored and the link restored before they are checked, so a failed
  // check of them cannot leave vcan0 down for later tests.
  ASSERT_TRUE(mc_test::run({"ip", "link", "set", "up", "vcan0"}));
  EXPECT_FALSE(sent);
  EXPECT_EQ(err.rfind("write: ", 0), 0u) << err;
  EXPECT_TRUE(d.sendFrame(frame(0x100, {1})));
}

TEST(CanDriverReceive, FlagsStrippedLengthsKept)
{
  Collector got;
  CANDriver d;
  got.install(d);
  ASSERT_TRUE(d.open("vcan0"));

  ASSERT_TRUE(cansend("1821E5F1#0102030405060708"));
  ASSERT_TRUE(cansend("401#112233"));
  ASSERT_TRUE(cansend("402#"));
  ASSERT_TRUE(cansend("0CF11E05#R"));

  // Looking up the bare identifier is itself the check that flags are stripped: the kernel's word
  // for this frame is 0x9821E5F1, which would not match.
  const auto ext = got.wait_for(0x1821E5F1);
  ASSERT_TRUE(ext);
  EXPECT_TRUE(ext->is_extended);
  EXPECT_FALSE(ext->is_rtr);
  EXPECT_EQ(ext->dlc, 8);
  EXPECT_EQ(ext->data, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));

  const auto std_frame = got.wait_for(0x401);
  ASSERT_TRUE(std_frame);
  EXPECT_FALSE(std_frame->is_extended);
  EXPECT_FALSE(std_frame->is_rtr);
  ASSERT_EQ(std_frame->dlc, 3);
  EXPECT_EQ(std_frame->data[0], 0x11);
  EXPECT_EQ(std_frame->data[1], 0x22);
  EXPECT_EQ(std_frame->data[2], 0x33);

  const auto empty = got.wait_for(0x402);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dlc, 0);

  const auto rtr = got.wait_for(0x0CF11E05);
  ASSERT_TRUE(rtr);
  EXPECT_TRUE(rtr->is_extended);
  EXPECT_TRUE(rtr->is_rtr);
}

TEST(CanDriverReceive, OwnFramesAreNotReceivedBack)
{
  RawSocket peer;
  Candump dump;
  ASSERT_TRUE(dump.ready(peer));
  Collector got;
  CANDriver d;
  got.install(d);
  ASSERT_TRUE(d.open("vcan0"));

  ASSERT_TRUE(d.sendFrame(frame(0x555, {0x55})));
  // Without this, a frame that was never sent would pass for one correctly held back.
  ASSERT_TRUE(dump.wait_for("555#55")) << "the frame was on the bus";
  ASSERT_TRUE(cansend("556#"));
  // The socket queue is in bus order: once 0x556 is in, 0x555 would have been first.
  ASSERT_TRUE(got.wait_for(0x556));
  EXPECT_EQ(got.count(0x555), 0u);
}

TEST(CanDriverOpen, SecondOpenIsRefusedAndChangesNothing)
{
  Collector got;
  CANDriver d;
  got.install(d);
  ASSERT_TRUE(d.open("vcan0"));
  // Counted with the driver already open, so a second socket left behind by the refused call would
  // raise it by one.
  const int fds = open_fd_count();
  EXPECT_FALSE(d.open("vcan0"));
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_TRUE(d.sendFrame(frame(0x100, {1})));
  ASSERT_TRUE(cansend("101#01"));
  EXPECT_TRUE(got.wait_for(0x101));
}

TEST(CanDriverOpen, UnknownNamesReportIoctlAndLeaveNoSocket)
{
  // The last name starts like an existing interface, but it is cut to 15 characters,
  // vcan0-with-a-lo, and no such device exists.
  for (const std::string name : {"", "nosuchcan9", "vcan0-with-a-long-name"}) {
    CANDriver d;
    const int fds = open_fd_count();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(d.open(name)) << "'" << name << "'";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("ioctl: ", 0), 0u) << "'" << name << "': " << err;
    EXPECT_NE(err.find("No such device"), std::string::npos) << err;
    EXPECT_EQ(open_fd_count(), fds) << "'" << name << "'";
    d.close();  // nothing to do
    EXPECT_FALSE(d.sendFrame(frame(0x100, {1})));
  }
}

TEST(CanDriverOpen, LongNamesAreLookedUpByTheirFirst15Characters)
{
  // 15 characters plus the terminating null fill the kernel's 16-byte name field, so the suffix
  // added below is cut and this exact name is left.
  const std::string fifteen = "vcanfifteenchar";
  ASSERT_EQ(fifteen.size(), 15u);
  ASSERT_TRUE(mc_test::run({"ip", "link", "add", "dev", fifteen, "type", "vcan"}));
  ASSERT_TRUE(mc_test::run({"ip", "link", "set", "up", fifteen}));
  {
    // The scope ends the driver's life before the interface it is bound to is deleted.
    CANDriver d;
    EXPECT_TRUE(d.open(fifteen + "-and-more"));
    EXPECT_TRUE(d.sendFrame(frame(0x100, {1})));
  }
  EXPECT_TRUE(mc_test::run({"ip", "link", "del", "dev", fifteen}));
}

TEST(CanDriverClose, PromptOnASilentBusAndReopenable)
{
  Collector got;
  CANDriver d;
  got.install(d);
  ASSERT_TRUE(d.open("vcan0"));
  // Gives the receive thread time to settle into its poll on the silent bus, so that close() has
  // to end a waiting thread.
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  d.close();
  const auto took = std::chrono::steady_clock::now() - t0;
  RecordProperty(
    "close_ms",
    static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // One poll period is 100 ms; the bound only catches a close that hangs.
  EXPECT_LT(took, 1000ms);

  // A new socket and thread after a close; the callback survived.
  ASSERT_TRUE(d.open("vcan0"));
  ASSERT_TRUE(cansend("111#01"));
  EXPECT_TRUE(got.wait_for(0x111));
}

// Filters sent through the driver's socket, then checked with frames that pass
// and frames that do not, sent before the passing ones.
can_filter exact(uint32_t id) { return can_filter{id, CAN_SFF_MASK}; }

TEST(CanDriverFilters, StoppedSetFilterIsNotStoredAddFilterIs)
{
  CANDriver d;
  EXPECT_FALSE(d.setFilter({exact(0x201)}));  // refused and not kept
  EXPECT_FALSE(d.addFilter(exact(0x202)));    // refused but kept
  Collector got;
  got.install(d);
  ASSERT_TRUE(d.open("vcan0"));

  // open does not apply the stored list: everything passes.
  ASSERT_TRUE(cansend("203#"));
  ASSERT_TRUE(got.wait_for(0x203));

  // Sends the stored list, by now 0x202 alone. The passing frame goes last, so once it is in, the
  // others have been dropped; the single 0x203 counted is the one from before the filter.
  ASSERT_TRUE(d.applyFilters());
  ASSERT_TRUE(cansend("201#"));
  ASSERT_TRUE(cansend("203#"));
  ASSERT_TRUE(cansend("202#"));
  ASSERT_TRUE(got.wait_for(0x202));
  EXPECT_EQ(got.count(0x201), 0u);
  EXPECT_EQ(got.count(0x203), 1u);
}

TEST(CanDriverFilters, AddFiltersAppendsAndSetFilterReplaces)
{
  Collector got;
  CANDriver d;
  got.install(d);
  ASSERT_TRUE(d.open("vcan0"));
  ASSERT_TRUE(d.setFilter({exact(0x301)}));
  ASSERT_TRUE(d.addFilters({exact(0x302), exact(0x303)}));
  // 0x304 goes first and 0x303 last, so its absence is settled by the time 0x303 arrives.
  for (const char * f : {"304#", "301#", "302#", "303#"}) {
    ASSERT_TRUE(cansend(f));
  }
  ASSERT_TRUE(got.wait_for(0x303));
  EXPECT_EQ(got.count(0x301), 1u);
  EXPECT_EQ(got.count(0x302), 1u);
  EXPECT_EQ(got.count(0x304), 0u);

  ASSERT_TRUE(d.setFilter({exact(0x304)}));
  for (const char * f : {"301#", "304#"}) {
    ASSERT_TRUE(cansend(f));
  }
  ASSERT_TRUE(got.wait_for(0x304));
  // Still the one from the first round: the second 0x301 went out before 0x304 and was filtered.
  EXPECT_EQ(got.count(0x301), 1u);
}

TEST(CanDriverFilters, EmptyListStopsAllReception)
{
  RawSocket peer;
  Candump dump;
  ASSERT_TRUE(dump.ready(peer));
  Collector got;
  CANDriver d;
  got.install(d);
  ASSERT_TRUE(d.open("vcan0"));
  // Zero filters is different from the kernel's default, one filter that matches everything: an
  // empty list matches nothing.
  ASSERT_TRUE(d.setFilter({}));
  const std::size_t before = got.size();
  ASSERT_TRUE(cansend("321#01"));
  ASSERT_TRUE(cansend("1FFFFFFF#02"));
  // candump is a separate socket with its own filters, so it still shows that the frames were on
  // the bus.
  ASSERT_TRUE(dump.wait_for("1FFFFFFF#02"));
  // Absence can only be shown by waiting: the frames had long arrived by then.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(got.size(), before);
}

TEST(CanDriverFilters, KernelRefusalIsReported)
{
  CANDriver d;
  ASSERT_TRUE(d.open("vcan0"));
  // The raw socket takes at most CAN_RAW_FILTER_MAX (512) filters.
  std::vector<can_filter> many(600, exact(0x100));
  testing::internal::CaptureStderr();
  // Each filter is valid by itself; the number alone makes the kernel refuse the call, which
  // setFilter passes on as false.
  EXPECT_FALSE(d.setFilter(many));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("setsockopt: ", 0), 0u) << err;
}

}  // namespace
