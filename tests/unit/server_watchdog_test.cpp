// The watchdog of a launched server, with real child processes: stand-ins for the server that
// ignore SIGTERM, stop slowly or end by themselves, and the built program lumvex-watchdog.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "common/UniqueFd.hpp"
#include "common/WatchdogProtocol.h"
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

std::string exeOf(pid_t pid) {
  std::error_code error;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error).string();
}

// The watchdog's two forms: the program, and the fork of the shell (here the test binary) that
// stands in when the program does not start.
struct Form {
  const char* name;
  std::string program;
  std::string exe;  // its /proc/PID/exe
};

std::vector<Form> forms(const TempDir& temp) {
  return {
      {"program", LUMVEX_TEST_WATCHDOG, fs::canonical(LUMVEX_TEST_WATCHDOG).string()},
      {"forked", (temp.path() / "missing" / LUMVEX_WATCHDOG_NAME).string(), fs::canonical("/proc/self/exe").string()},
  };
}

std::string commOf(pid_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}


// The program started by hand, as another program might: `args` after its name, `fd3` and `fd4`
// (-1: none) at descriptors 3 and 4, the standard streams on /dev/null, no signal blocked.
pid_t runProgramByHand(const std::vector<std::string>& args, int fd3, int fd4) {
  // Above 4 first, so that neither dup2 overwrites the other's source.
  const UniqueFd three(fd3 >= 0 ? ::fcntl(fd3, F_DUPFD_CLOEXEC, 10) : -1);
  const UniqueFd four(fd4 >= 0 ? ::fcntl(fd4, F_DUPFD_CLOEXEC, 10) : -1);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  for (int stream : {0, 1, 2}) ::posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_RDWR, 0);
  if (three) ::posix_spawn_file_actions_adddup2(&actions, three.get(), 3);
  if (four) ::posix_spawn_file_actions_adddup2(&actions, four.get(), 4);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, three ? (four ? 5 : 4) : 3);
  if (three && !four) ::posix_spawn_file_actions_addclose(&actions, 4);
  sigset_t none;
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> owned{LUMVEX_WATCHDOG_NAME};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  char* environment[] = {nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, LUMVEX_TEST_WATCHDOG, &actions, &attr, argv.data(), environment);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// The wait status of a child, reaped, once it has ended; none if it still runs at the deadline.
std::optional<int> exitOf(pid_t pid) {
  std::optional<int> status;
  waitFor([&] {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) status = raw;
    return status.has_value();
  });
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return status;
}

// The "SigBlk" mask of /proc/PID/status, 0 when it cannot be read.
unsigned long long blockedSignalsOf(pid_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigBlk:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

UniqueFd openNull() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Pipe makePipe() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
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
  TempDir formsDir;
  for (const Form& form : forms(formsDir)) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form.name) + " " + c.mode);
      TempDir temp;
      const auto server = spawnStandIn(temp.path() / "ready", c.mode);
      ASSERT_NE(server, nullptr);
      const KillOnExit cleanup{server};
      ASSERT_GE(server->pidfd(), 0);
      ServerWatchdog watchdog = ServerWatchdog::start(server->pidfd(), form.program, kShortGrace);
      ASSERT_TRUE(watchdog.valid());
      EXPECT_EQ(exeOf(watchdog.pid()), form.exe);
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
}

// The watchdog keeps nothing of the shell's open (a display or bus connection, the standard
// streams, the lifeline's write end), even a descriptor without close-on-exec: the program has
// its standard streams on /dev/null, the server's pidfd as 3 and the leash's read end as 4, and
// not one more, from its first instruction on.
TEST(ServerWatchdog, TheProgramHoldsOnlyNullStreamsThePidfdAndTheLeash) {
  TempDir temp;
  const UniqueFd notCloseOnExec(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(notCloseOnExec.valid());
  const auto server = spawnStandIn(temp.path() / "ready", "ignore");
  ASSERT_NE(server, nullptr);
  const KillOnExit cleanup{server};
  ServerWatchdog watchdog = ServerWatchdog::start(server->pidfd(), LUMVEX_TEST_WATCHDOG, kShortGrace);
  ASSERT_TRUE(watchdog.valid());

  std::map<std::string, std::string> fds;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(watchdog.pid()) / "fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    fds[entry.path().filename().string()] = target.starts_with("pipe:") ? "pipe" : target;
  }
  const std::map<std::string, std::string> expected{
      {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}, {"3", "anon_inode:[pidfd]"}, {"4", "pipe"}};
  EXPECT_EQ(fds, expected);
  EXPECT_EQ(commOf(watchdog.pid()), lumvex::serverwatchdog::kProcessName);

  watchdog.release();
  EXPECT_TRUE(waitFor([&] { return gone(watchdog.pid()) && gone(server->pid()); }, true));
}

// The forked form closes the same descriptors itself, after the fork: only the leash's read end
// and the server's pidfd are left.
TEST(ServerWatchdog, TheForkedFormHoldsOnlyTheLeashAndTheServersPidfd) {
  TempDir temp;
  const UniqueFd notCloseOnExec(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(notCloseOnExec.valid());
  const auto server = spawnStandIn(temp.path() / "ready", "ignore");
  ASSERT_NE(server, nullptr);
  const KillOnExit cleanup{server};
  ServerWatchdog watchdog = ServerWatchdog::start(server->pidfd(), "", kShortGrace);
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
// as the shell launches it, with the program as the watchdog. The server ignores SIGTERM and never reads its lifeline, yet it is
// gone a grace after the shell.
TEST(ServerWatchdogDeathTest, AServerIgnoringSigtermDoesNotOutliveAKilledShell) {
  TempDir temp;
  const fs::path pidFile = temp.path() / "server.pid";
  EXPECT_EXIT(
      {
        ServerSlot slot(LUMVEX_TEST_WATCHDOG);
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


// The program started any other way than the shell starts it (a mistyped grace, descriptors that
// are not a pidfd and a pipe) ends with its own status and signals nothing, even with the leash
// ended: the server runs on.
TEST(ServerWatchdogProgram, AnUnusableStartEndsWithoutTouchingTheServer) {
  TempDir temp;
  const auto server = spawnStandIn(temp.path() / "ready", "ignore");
  ASSERT_NE(server, nullptr);
  const KillOnExit cleanup{server};
  Pipe leash = makePipe();
  ASSERT_TRUE(leash.read.valid());
  leash.write.reset();  // ended: a watchdog that went on would kill after its grace
  const UniqueFd null = openNull();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int fd3;
    int fd4;
  };
  const Case cases[] = {
      {"no grace", {}, server->pidfd(), leash.read.get()},
      {"letters", {"3s"}, server->pidfd(), leash.read.get()},
      {"a sign", {"-1"}, server->pidfd(), leash.read.get()},
      {"empty", {""}, server->pidfd(), leash.read.get()},
      {"above the longest grace", {"600001"}, server->pidfd(), leash.read.get()},
      {"a digit overflowing a long", {"99999999999999999999999"}, server->pidfd(), leash.read.get()},
      {"one argument more", {"0", "0"}, server->pidfd(), leash.read.get()},
      {"3 is no pidfd", {"0"}, null.get(), leash.read.get()},
      {"3 is closed", {"0"}, -1, leash.read.get()},
      {"4 is no pipe", {"0"}, server->pidfd(), null.get()},
      {"4 is closed", {"0"}, server->pidfd(), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t watchdog = runProgramByHand(c.args, c.fd3, c.fd4);
    ASSERT_GT(watchdog, 0);
    const std::optional<int> status = exitOf(watchdog);
    ASSERT_TRUE(status.has_value()) << "it went on watching";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == LUMVEX_WATCHDOG_UNUSABLE) << *status;
    EXPECT_TRUE(server->isRunning());
  }
}

// The program blocks the signals that a terminal or a session sends the whole process group
// itself, whoever starts it: once it runs, SIGINT, SIGTERM, SIGHUP and SIGQUIT do not end it,
// and it still kills the hung server after the leash ends.
TEST(ServerWatchdogProgram, SignalsToTheProcessGroupDoNotEndIt) {
  TempDir temp;
  const auto server = spawnStandIn(temp.path() / "ready", "ignore");
  ASSERT_NE(server, nullptr);
  const KillOnExit cleanup{server};
  Pipe leash = makePipe();
  ASSERT_TRUE(leash.read.valid());
  const pid_t watchdog = runProgramByHand({"300"}, server->pidfd(), leash.read.get());
  ASSERT_GT(watchdog, 0);
  leash.read.reset();
  // Its own mask, not an inherited one (it started with none).
  ASSERT_TRUE(waitFor([&] { return blockedSignalsOf(watchdog) != 0; })) << "it never blocked a signal";
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::kill(watchdog, signal);

  leash.write.reset();
  const std::optional<siginfo_t> ending = endingOf(server->pid());
  ASSERT_TRUE(ending.has_value()) << "the server never ended";
  EXPECT_EQ(ending->si_code, CLD_KILLED);
  EXPECT_EQ(ending->si_status, SIGKILL);
  const std::optional<int> status = exitOf(watchdog);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == LUMVEX_WATCHDOG_DONE) << *status;
}

// On the C library alone: no C++ run time, no GLib, nothing of the shell's 171 libraries.
TEST(ServerWatchdogProgram, NeedsOnlyTheCLibrary) {
  const std::string command = std::string("readelf -d --wide '") + LUMVEX_TEST_WATCHDOG + "' 2>&1";
  const std::unique_ptr<FILE, int (*)(FILE*)> output(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(output);
  std::set<std::string> needed;
  std::array<char, 512> line{};
  bool dynamic = false;
  while (std::fgets(line.data(), static_cast<int>(line.size()), output.get())) {
    const std::string text(line.data());
    dynamic = dynamic || text.find("Dynamic section") != std::string::npos;
    if (const auto at = text.find("(NEEDED)"); at != std::string::npos) {
      const auto open = text.find('[', at);
      const auto close = text.find(']', open);
      needed.insert(text.substr(open + 1, close - open - 1));
    }
  }
  EXPECT_TRUE(dynamic) << "readelf found no dynamic section";
  EXPECT_EQ(needed, std::set<std::string>{"libc.so.6"});
}
