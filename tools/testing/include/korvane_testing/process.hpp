// Test helper: runs a program as a child process and captures its output.
//
//   korvane_testing::Process p({"/path/to/prog", "--ros-args", "--log-level", "warn"},
//                              {{"ROS_DOMAIN_ID", "42"}});
//   ASSERT_TRUE(p.wait_for_line("started", std::chrono::seconds(5)));
//   p.send_signal(SIGINT);
//   auto st = p.wait_for_exit(std::chrono::seconds(5));
//   ASSERT_TRUE(st && st->exited() && st->code() == 0) << p.text();
//
// The child gets stdin from /dev/null and its own process group. Its stdout
// and stderr are read by a background thread into buffers that can be read
// at any time. A child still running when the Process is destroyed is killed
// (SIGKILL to its group) and reaped. The child is also killed by the kernel
// when the thread that started it ends (PR_SET_PDEATHSIG), so a test binary
// killed by a ctest timeout leaves no orphan nodes behind; start processes
// from a thread that outlives them (normally the test's main thread).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char ** environ;

namespace korvane_testing {

// How a child ended, as reported by waitpid().
struct ExitStatus
{
  int raw = 0;

  bool exited() const { return WIFEXITED(raw); }
  int code() const { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }
  bool signaled() const { return WIFSIGNALED(raw); }
  int signal() const { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }

  std::string describe() const
  {
    if (exited()) {
      return "exit code " + std::to_string(code());
    }
    if (signaled()) {
      return std::string("killed by signal ") + std::to_string(signal()) + " (" +
             ::strsignal(signal()) + ")";
    }
    return "wait status " + std::to_string(raw);
  }
};

// A ROS domain id that no other test program on this machine holds, so that
// test runs side by side (of one checkout or of several) never hear each
// other. Claimed on first use with an exclusive lock on
// /tmp/korvane-ros-domain-<id>.lock, held until this process and the children
// that inherit the descriptor have ended. Domains 1..101 keep Fast DDS's ports
// below Linux's ephemeral range. Where the file system cannot lock (a guest
// kernel over the host's files), the guest has a network of its own, and the
// process id picks the domain as before.
inline int test_domain_id()
{
  static const int id = [] {
    bool lockable = true;
    for (int d = 1; d <= 101 && lockable; ++d) {
      const std::string path = "/tmp/korvane-ros-domain-" + std::to_string(d) + ".lock";
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
      if (fd < 0) {
        lockable = false;
        break;
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return d;  // fd stays open: the lock is the claim
      }
      lockable = (errno == EWOULDBLOCK);
      ::close(fd);
    }
    if (lockable) {
      throw std::runtime_error("test_domain_id: all ROS domains 1..101 are claimed");
    }
    return static_cast<int>(::getpid() % 100) + 1;
  }();
  return id;
}

class Process
{
public:
  enum class Stream
  {
    Out,
    Err,
    Both
  };
  using Env = std::vector<std::pair<std::string, std::string>>;

  // argv[0] is the program: a path, or a name looked up in PATH. `env`
  // entries are added to (or replace those of) this process's environment.
  // An empty `cwd` keeps the current directory. Throws std::runtime_error
  // when the program cannot be started.
  explicit Process(std::vector<std::string> argv, Env env = {}, std::string cwd = {})
  {
    if (argv.empty()) {
      throw std::runtime_error("Process: empty argv");
    }
    start(std::move(argv), env, cwd);
  }

  Process(const Process &) = delete;
  Process & operator=(const Process &) = delete;

  ~Process()
  {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!status_) {
        ::kill(-pid_, SIGKILL);  // group: also takes any grandchildren
        int raw = 0;
        while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        status_ = ExitStatus{raw};
      }
    }
    // A grandchild may still hold the pipes open: stop the reader explicitly.
    char c = 'x';
    while (::write(wake_[1], &c, 1) < 0 && errno == EINTR) {
    }
    if (reader_.joinable()) {
      reader_.join();
    }
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  pid_t pid() const { return pid_; }

  // Everything read so far. For Both, complete lines of either stream in the
  // order they were read (interleaving between the two is approximate).
  std::string text(Stream s = Stream::Both) const
  {
    std::lock_guard<std::mutex> lk(mu_);
    std::string r;
    for (const auto & l : lines_of(s)) {
      r += l;
      r += '\n';
    }
    if (s != Stream::Both) {
      r += (s == Stream::Out ? out_ : err_).partial;
    }
    return r;
  }

  // Complete lines read so far (without their '\n').
  std::vector<std::string> lines(Stream s = Stream::Both) const
  {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_of(s);
  }

  // Number of complete lines so far that contain `needle`.
  std::size_t count_lines(std::string_view needle, Stream s = Stream::Both) const
  {
    std::lock_guard<std::mutex> lk(mu_);
    std::size_t n = 0;
    for (const auto & l : lines_of(s)) {
      n += l.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  // Waits until a complete line with index >= from_line contains `needle`;
  // returns that line's index in lines(s). Returns nullopt on timeout, or as
  // soon as both output streams have ended without a match.
  std::optional<std::size_t> wait_for_line(std::string_view needle,
                                           std::chrono::milliseconds timeout,
                                           Stream s = Stream::Both, std::size_t from_line = 0)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lk(mu_);
    std::size_t next = from_line;
    for (;;) {
      const auto & ls = lines_of(s);
      for (; next < ls.size(); ++next) {
        if (ls[next].find(needle) != std::string::npos) {
          return next;
        }
      }
      if (reader_done_) {
        return std::nullopt;
      }
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        // One last look at what arrived with the wake-up.
        const auto & last = lines_of(s);
        for (; next < last.size(); ++next) {
          if (last[next].find(needle) != std::string::npos) {
            return next;
          }
        }
        return std::nullopt;
      }
    }
  }

  // Sends `sig` to the child. False once it has been reaped.
  bool send_signal(int sig)
  {
    std::lock_guard<std::mutex> lk(mu_);
    return !status_ && ::kill(pid_, sig) == 0;
  }

  // True until the child has been seen to exit.
  bool running()
  {
    std::lock_guard<std::mutex> lk(mu_);
    return !reap(WNOHANG);
  }

  // Waits up to `timeout` for the child to exit. nullopt if it is still
  // running; the status once it has exited (repeatable).
  std::optional<ExitStatus> wait_for_exit(std::chrono::milliseconds timeout)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (reap(WNOHANG)) {
          return status_;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Waits until the reader has seen both streams end (the child and anything
  // it left behind closed them), so that text() holds all of the output.
  bool wait_for_output_end(std::chrono::milliseconds timeout)
  {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [this] { return reader_done_; });
  }

private:
  struct Buffer
  {
    std::vector<std::string> lines;
    std::string partial;
    bool open = true;
  };

  const std::vector<std::string> & lines_of(Stream s) const
  {
    return s == Stream::Out ? out_.lines : s == Stream::Err ? err_.lines : both_;
  }

  // Caller holds mu_.
  bool reap(int flags)
  {
    if (status_) {
      return true;
    }
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &raw, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      status_ = ExitStatus{raw};
      return true;
    }
    return false;
  }

  static std::string find_program(const std::string & name)
  {
    if (name.find('/') != std::string::npos) {
      return name;
    }
    const char * path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = p.find(':', start);
      std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
      if (::access(cand.c_str(), X_OK) == 0) {
        return cand;
      }
      if (end == std::string::npos) {
        return name;  // execve reports ENOENT
      }
      start = end + 1;
    }
  }

  void start(std::vector<std::string> argv, const Env & env, const std::string & cwd)
  {
    // Everything the child needs is built before fork(): between fork and
    // exec a multi-threaded parent's child may only make plain system calls.
    const std::string prog = find_program(argv[0]);
    std::vector<char *> cargv;
    for (auto & a : argv) {
      cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);

    std::vector<std::string> envs;
    for (char ** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      const std::string key(kv.substr(0, kv.find('=')));
      bool replaced = false;
      for (const auto & [k, v] : env) {
        replaced = replaced || k == key;
      }
      if (!replaced) {
        envs.emplace_back(kv);
      }
    }
    for (const auto & [k, v] : env) {
      envs.push_back(k + "=" + v);
    }
    std::vector<char *> cenv;
    for (auto & e : envs) {
      cenv.push_back(e.data());
    }
    cenv.push_back(nullptr);

    int out[2], err[2], status_pipe[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(status_pipe, O_CLOEXEC) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("Process: pipe: ") + std::strerror(errno));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      throw std::runtime_error(std::string("Process: fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) {
        ::_exit(127);
      }
      // Undo anything the test runner may have blocked or ignored.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) {
        ::signal(sig, SIG_DFL);
      }
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
      }
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      int e = 0;
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
        e = errno;
      } else {
        ::execve(prog.c_str(), cargv.data(), cenv.data());
        e = errno;
      }
      (void)!::write(status_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    pid_ = pid;
    ::close(out[1]);
    ::close(err[1]);
    ::close(status_pipe[1]);
    // The status pipe closes on a successful exec, or carries the errno.
    int e = 0;
    ssize_t n;
    do {
      n = ::read(status_pipe[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof e)) {
      ::close(out[0]);
      ::close(err[0]);
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
      ::close(wake_[0]);
      ::close(wake_[1]);
      throw std::runtime_error("Process: cannot start " + prog + (cwd.empty() ? "" : " in " + cwd) +
                               ": " + std::strerror(e));
    }
    status_.reset();
    reader_ = std::thread([this, o = out[0], r = err[0]] { read_loop(o, r); });
  }

  // Caller holds mu_.
  void append(Buffer & b, const char * data, std::size_t n)
  {
    b.partial.append(data, n);
    std::size_t pos;
    while ((pos = b.partial.find('\n')) != std::string::npos) {
      std::string line = b.partial.substr(0, pos);
      b.partial.erase(0, pos + 1);
      both_.push_back(line);
      b.lines.push_back(std::move(line));
    }
  }

  // Caller holds mu_.
  void close_stream(Buffer & b)
  {
    if (!b.partial.empty()) {
      both_.push_back(b.partial);
      b.lines.push_back(std::move(b.partial));
      b.partial.clear();
    }
    b.open = false;
  }

  void read_loop(int out_fd, int err_fd)
  {
    char buf[4096];
    bool stopping = false;
    for (;;) {
      pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (!out_.open) {
          fds[0].fd = -1;
        }
        if (!err_.open) {
          fds[1].fd = -1;
        }
        if (!out_.open && !err_.open) {
          break;
        }
      }
      // Once asked to stop, only drain what is already there.
      const int r = ::poll(fds, 3, stopping ? 0 : -1);
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r == 0 && stopping) {
        break;
      }
      if (fds[2].revents) {
        stopping = true;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          continue;
        }
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        std::lock_guard<std::mutex> lk(mu_);
        Buffer & b = i == 0 ? out_ : err_;
        if (n > 0) {
          append(b, buf, static_cast<std::size_t>(n));
        } else {
          close_stream(b);
        }
      }
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lk(mu_);
    if (out_.open) {
      close_stream(out_);
    }
    if (err_.open) {
      close_stream(err_);
    }
    reader_done_ = true;
    ::close(out_fd);
    ::close(err_fd);
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Buffer out_, err_;
  std::vector<std::string> both_;
  bool reader_done_ = false;
  std::optional<ExitStatus> status_;
  std::thread reader_;  // last: started after everything it uses exists
};

}  // namespace korvane_testing
