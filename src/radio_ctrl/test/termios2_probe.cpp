/*
 * Calls to ioctl land in __wrap_ioctl, which copies termios2 requests and replies into state
 * guarded by one mutex, then forwards to __real_ioctl. The query functions read those copies under
 * the same mutex, and view turns a raw struct into plain flags. Call reset between tests, since
 * the copies and an armed failure outlive a test.
 */
#include "termios2_probe.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

namespace termios2_probe {
namespace {

std::mutex mu;
struct termios2 last_get
{
};
struct termios2 last_set
{
};
bool have_get = false, have_set = false;
// An errno value to inject once; 0 means nothing is armed.
int fail_err = 0;

LineSettings view(const struct termios2 & t)
{
  LineSettings out{};
  const auto c = t.c_cflag, i = t.c_iflag, l = t.c_lflag;
  // CSIZE is a multi-bit field, so it is compared whole: CS7 shares a bit with CS8 and would pass
  // a plain AND.
  out.cs8 = (c & CSIZE) == CS8;
  out.cstopb = c & CSTOPB;
  out.parenb = c & PARENB;
  out.parodd = c & PARODD;
  out.crtscts = c & CRTSCTS;
  out.cread = c & CREAD;
  out.clocal = c & CLOCAL;
  out.bother = (c & CBAUD) == BOTHER;
  out.ignpar = i & IGNPAR;
  out.inpck = i & INPCK;
  out.ignbrk = i & IGNBRK;
  out.brkint = i & BRKINT;
  out.parmrk = i & PARMRK;
  out.istrip = i & ISTRIP;
  out.inlcr = i & INLCR;
  out.igncr = i & IGNCR;
  out.icrnl = i & ICRNL;
  out.ixon = i & IXON;
  out.opost = t.c_oflag & OPOST;
  out.echo = l & ECHO;
  out.echonl = l & ECHONL;
  out.icanon = l & ICANON;
  out.isig = l & ISIG;
  out.iexten = l & IEXTEN;
  out.ispeed = t.c_ispeed;
  out.ospeed = t.c_ospeed;
  out.vmin = t.c_cc[VMIN];
  out.vtime = t.c_cc[VTIME];
  return out;
}

}  // namespace

bool read_settings(int fd, LineSettings & out)
{
  struct termios2 t
  {
  };
  // Goes round the wrapper, so a test's own look at the port does not replace last_get.
  if (__real_ioctl(fd, TCGETS2, &t) < 0) {
    return false;
  }
  out = view(t);
  return true;
}

bool last_request(LineSettings & out)
{
  std::lock_guard<std::mutex> lk(mu);
  if (have_set) {
    out = view(last_set);
  }
  return have_set;
}

bool last_request_keeps_other_bits()
{
  std::lock_guard<std::mutex> lk(mu);
  if (!have_get || !have_set) {
    return false;
  }
  const tcflag_t iflags =
    IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IGNPAR | INPCK;
  const tcflag_t lflags = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
  const tcflag_t cflags = CBAUD | CSIZE | PARODD | CRTSCTS | CSTOPB | PARENB | CREAD | CLOCAL;
  // XOR leaves the bits that changed and the mask drops the permitted ones: clearing ECHO gives
  // ECHO & ~lflags == 0, while a changed IXOFF survives and makes the result false.
  bool same = ((last_get.c_iflag ^ last_set.c_iflag) & ~iflags) == 0 &&
              ((last_get.c_oflag ^ last_set.c_oflag) & ~static_cast<tcflag_t>(OPOST)) == 0 &&
              ((last_get.c_lflag ^ last_set.c_lflag) & ~lflags) == 0 &&
              ((last_get.c_cflag ^ last_set.c_cflag) & ~cflags) == 0 &&
              last_get.c_line == last_set.c_line;
  for (int k = 0; k < NCCS; ++k) {
    same = same && (k == VMIN || k == VTIME || last_get.c_cc[k] == last_set.c_cc[k]);
  }
  return same;
}

void fail_next_tcsets2(int err)
{
  std::lock_guard<std::mutex> lk(mu);
  fail_err = err;
}

void reset()
{
  std::lock_guard<std::mutex> lk(mu);
  // The structs keep their old contents; these flags alone mark them as absent.
  have_get = have_set = false;
  fail_err = 0;
}

}  // namespace termios2_probe

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
  va_list ap;
  va_start(ap, request);
  void * arg = va_arg(ap, void *);
  va_end(ap);
  using namespace termios2_probe;
  if (request == TCSETS2) {
    std::lock_guard<std::mutex> lk(mu);
    // Recorded before the outcome is known, so a refused request still counts as the last one.
    std::memcpy(&last_set, arg, sizeof last_set);
    have_set = true;
    if (fail_err != 0) {
      errno = fail_err;
      fail_err = 0;
      return -1;
    }
  }
  const int r = __real_ioctl(fd, request, arg);
  // A failed read leaves the previous reply in place.
  if (request == TCGETS2 && r == 0) {
    std::lock_guard<std::mutex> lk(mu);
    std::memcpy(&last_get, arg, sizeof last_get);
    have_get = true;
  }
  return r;
}
