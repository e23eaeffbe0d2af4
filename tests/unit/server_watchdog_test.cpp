// The watchdog of a launched server, with real child processes: stand-ins for the server that
// ignore SIGTERM, stop slowly or end by themselves.

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "common/UniqueFd.hpp"
#include "supervision/ServerProcess.hpp"
#include "supervision/ServerWatchdog.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumvex::ServerProcess;
using lumvex::ServerSlot;
using lumvex::ServerWatchdog;
using lumvex::UniqueFd;
using lumvex::test::TempDir;

namespace {

constexpr auto kDeadline = 20s;
constexpr auto kShortGrace = 300ms;

// Touches argv[1] once its SIGTERM handling is set up, as argv[2] says: "ignore" (SIG_IGN),
// "slow" (exits 0 a moment after SIGTERM, within any grace) or "exit" (exits 0 by itself after a
// while longer than the short grace, with no signal).
constexpr const char* kStandIn =
    "import pathlib, signal, sys, time\n"
    "mode = sys.argv[2]\n"
    "if mode == 'ignore':\n"
    "    signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
    "elif mode == 'slow':\n"
    "    def stop(signum, frame):\n"
    "        time.sleep(0.2)\n"
    "        sys.exit(0)\n"
    "    signal.signal(signal.SIGTERM, stop)\n"
    "pathlib.Path(sys.argv[1]).touch()\n"
    "time.sleep(1.0 if mode == 'exit' else 600)\n";

bool waitFor(const std::function<bool()>& done, bool iterateMainLoop = false) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (iterateMainLoop) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool gone(pid_t pid) { return !fs::exists(fs::path("/proc") / std::to_string(pid)); }

// How the child ended, seen without reaping it (its ServerProcess stays the one to reap it).
std::optional<siginfo_t> endingOf(pid_t pid) {
  std::optional<siginfo_t> ending;
  waitFor([&] {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    if (info.si_pid == pid) ending = info;
    return ending.has_value();
  });
  return ending;
}

// Kills a stand-in that a failing case leaves running.
struct KillOnExit {
  std::shared_ptr<ServerProcess> server;
  ~KillOnExit() {
    if (server && server->isRunning()) ::syscall(SYS_pidfd_send_signal, server->pidfd(), SIGKILL, nullptr, 0);
  }
};

std::shared_ptr<ServerProcess> spawnStandIn(const fs::path& ready, const char* mode, int lifeline = -1) {
  auto process = ServerProcess::spawn(LUMVEX_TEST_PYTHON, {"-c", kStandIn, ready.string(), mode}, {}, -1, lifeline);
  if (process && !waitFor([&] { return fs::exists(ready); })) return nullptr;
  return process;
}

// What the process's descriptors refer to. Read while it may still be closing them: one closed
// between the listing and the read is left out.
std::vector<std::string> descriptorsOf(pid_t pid) {
  std::vector<std::string> fds;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error)) {
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error) fds.push_back(target.string());
  }
  return fds;
}

std::string commOf(pid_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

// How the server ends, by what it does and whether the shell lets go of the watchdog's leash
// (as it does when it sends SIGTERM at quit or when it gives the server up).
TEST(ServerWatchdog, KillsOnlyAServerThatOutlivesItsGraceOnceTheLeashEnds) {
  struct Case {
    const char* mode;
    bool sigtermAndRelease;
    int code;    // CLD_EXITED or CLD_KILLED
    int status;  // the exit status or the signal
  };
  const Case cases[] = {
      {"ignore", true, CLD_KILLED, SIGKILL},  // a hung server: killed after the grace
      {"slow", true, CLD_EXITED, 0},          // a clean stop within the grace is not cut short
      {"exit", false, CLD_EXITED, 0},         // while the leash is held, nothing is signalled
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir temp;
    const auto server = spawnStandIn(temp.path() / "ready", c.mode);
    ASSERT_NE(server, nullptr);
    const KillOnExit cleanup{server};
    ASSERT_GE(server->pidfd(), 0);
    ServerWatchdog watchdog = ServerWatchdog::start(server->pidfd(), kShortGrace);
    ASSERT_TRUE(watchdog.valid());
    if (c.sigtermAndRelease) {
      ::kill(server->pid(), SIGTERM);
      watchdog.release();
    }

    const std::optional<siginfo_t> ending = endingOf(server->pid());
    ASSERT_TRUE(ending.has_value()) << "the server never ended";
    EXPECT_EQ(ending->si_code, c.code);
    EXPECT_EQ(ending->si_status, c.status);
    // The watchdog ends with its server, and the main loop reaps it (and the server).
    EXPECT_TRUE(waitFor([&] { return gone(watchdog.pid()) && gone(server->pid()); }, true))
        << "watchdog " << watchdog.pid() << " or server " << server->pid() << " left behind";
  }
}

// The watchdog keeps nothing of the shell's open (a display or bus connection, the standard
// streams, the lifeline's write end), even a descriptor without close-on-exec: only the leash's
// read end and the server's pidfd.
TEST(ServerWatchdog, HoldsOnlyTheLeashAndTheServersPidfd) {
  TempDir temp;
  const UniqueFd notCloseOnExec(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(notCloseOnExec.valid());
  const auto server = spawnStandIn(temp.path() / "ready", "ignore");
  ASSERT_NE(server, nullptr);
  const KillOnExit cleanup{server};
  ServerWatchdog watchdog = ServerWatchdog::start(server->pidfd(), kShortGrace);
  ASSERT_TRUE(watchdog.valid());

  std::vector<std::string> fds;
  ASSERT_TRUE(waitFor([&] {
    fds = descriptorsOf(watchdog.pid());
    return commOf(watchdog.pid()) == lumvex::serverwatchdog::kProcessName && fds.size() <= 2;
  })) << commOf(watchdog.pid()) << ", " << testing::PrintToString(fds);
  std::sort(fds.begin(), fds.end());
  ASSERT_EQ(fds.size(), 2u);
  EXPECT_EQ(fds[0], "anon_inode:[pidfd]");
  EXPECT_TRUE(fds[1].starts_with("pipe:")) << fds[1];

  watchdog.release();
  EXPECT_TRUE(waitFor([&] { return gone(watchdog.pid()) && gone(server->pid()); }, true));
}

// However the shell ends: here it is killed (SIGKILL) with the server launched through its slot,
// as the shell launches it. The server ignores SIGTERM and never reads its lifeline, yet it is
// gone a grace after the shell.
TEST(ServerWatchdogDeathTest, AServerIgnoringSigtermDoesNotOutliveAKilledShell) {
  TempDir temp;
  const fs::path pidFile = temp.path() / "server.pid";
  EXPECT_EXIT(
      {
        ServerSlot slot;
        slot.launch([&] { return spawnStandIn(temp.path() / "ready", "ignore", slot.lifeline()); });
        if (const auto server = slot.current()) std::ofstream(pidFile) << server->pid();
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  pid_t server = 0;
  std::ifstream(pidFile) >> server;
  ASSERT_GT(server, 0) << "the server was not launched";
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, server, 0)));
  if (!pidfd) {
    ASSERT_TRUE(gone(server));  // already ended (and reaped by whoever inherited it)
    return;
  }
  pollfd ended{pidfd.get(), POLLIN, 0};
  const bool endedInTime =
      ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) == 1;
  if (!endedInTime) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  EXPECT_TRUE(endedInTime) << "server " << server << " outlived the killed shell";
}
