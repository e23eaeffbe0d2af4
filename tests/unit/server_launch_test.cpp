#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include <nlohmann/json.hpp>

#include "common/UniqueFd.hpp"
#include "supervision/ServerLaunch.hpp"
#include "supervision/ServerLog.hpp"
#include "supervision/ServerProcess.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumvex::Environment;
using lumvex::ServerProcess;
using lumvex::ServerSlot;
using lumvex::startServer;
using lumvex::UniqueFd;
using nlohmann::json;

namespace {

constexpr auto kDeadline = 20s;

using lumvex::test::TempDir;

// The reporting server stand-in, copied to a path with a space in a folder name.
fs::path installReportScript(const fs::path& root) {
  const fs::path source = fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "launch_report.py";
  const fs::path script = root / "my server" / "lumvex.py";
  fs::create_directories(script.parent_path());
  fs::copy_file(source, script);
  return script;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool endsWithin(ServerProcess& process, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process.isRunning()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// How the child ended, observed without reaping it (the process object stays the one to reap).
std::optional<siginfo_t> endingOf(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
    if (info.si_pid == pid) return info;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

void expectEndedBySigterm(pid_t pid) {
  const std::optional<siginfo_t> ending = endingOf(pid);
  ASSERT_TRUE(ending.has_value()) << "child " << pid << " did not end";
  EXPECT_EQ(ending->si_code, CLD_KILLED);
  EXPECT_EQ(ending->si_status, SIGTERM);
}

std::shared_ptr<ServerProcess> spawnSleeper() {
  return ServerProcess::spawn("/bin/sleep", {"30"}, {}, -1);
}

bool fileAppearsWithin(const fs::path& path, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A server stand-in that reads its lifeline until end of file, then exits 0.
constexpr const char* kLifelineReader =
    "import os\n"
    "fd = int(os.environ['LUMVEX_LIFELINE_FD'])\n"
    "while os.read(fd, 512):\n"
    "    pass\n";

// A server stand-in that touches argv[1] once it handles SIGTERM, and puts the signal's name in
// argv[2] when it gets one.
constexpr const char* kSigtermRecorder =
    "import pathlib, signal, sys, time\n"
    "def stop(signum, frame):\n"
    "    written = pathlib.Path(sys.argv[2] + '.part')\n"
    "    written.write_text(signal.Signals(signum).name)\n"
    "    written.replace(sys.argv[2])\n"
    "    sys.exit(0)\n"
    "signal.signal(signal.SIGTERM, stop)\n"
    "pathlib.Path(sys.argv[1]).touch()\n"
    "time.sleep(60)\n";

}  // namespace

TEST(ServerLaunch, ArgumentsAndEnvironment) {
  EXPECT_EQ(lumvex::serverArguments("/a b/lumvex.py"),
            (std::vector<std::string>{"python3", "/a b/lumvex.py", "--no-browser"}));

  const Environment shell{{"PATH", "/home/me/bin:/usr/bin"},
                          {"LUMVEX_PORT", "9000"},
                          {"OTHER", "kept"},
                          {"LUMVEX_LIFELINE_FD", "7"}};
  Environment expected{{"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
                       {"LUMVEX_PORT", "8777"},
                       {"OTHER", "kept"},
                       {"PYTHONUNBUFFERED", "1"},
                       {"LUMVEX_LIFELINE_FD", "3"}};
  EXPECT_EQ(lumvex::serverEnvironment(shell, 8777, true), expected);
  // Without a lifeline, none inherited from the shell's own environment is passed on.
  expected.erase("LUMVEX_LIFELINE_FD");
  EXPECT_EQ(lumvex::serverEnvironment(shell, 8777, false), expected);
  EXPECT_EQ(lumvex::serverEnvironment({}, 65535, true).at("LUMVEX_PORT"), "65535");
}

// The child is really started: what python sees, and where its output goes.
TEST(ServerLaunch, ChildGetsCommandLineEnvironmentAndLogAsOutput) {
  TempDir temp;
  const fs::path script = installReportScript(temp.path());
  const fs::path dataDir = temp.path() / "data dir";
  const fs::path log = dataDir / "server.log";
  const Environment shell{{"PATH", (temp.path() / "bin").string() + ":/usr/bin"},
                          {"LUMVEX_PORT", "9000"},
                          {"LUMVEX_DATA_DIR", dataDir.string()},
                          {"LUMVEX_TEST_MARK", "a value = with spaces"},
                          {"LANG", "C.UTF-8"}};
  Environment expected = shell;
  expected["PATH"] = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  expected["PYTHONUNBUFFERED"] = "1";
  expected["LUMVEX_LIFELINE_FD"] = "3";

  // A descriptor of the shell without close-on-exec must not reach the server.
  const UniqueFd notCloseOnExec(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(notCloseOnExec.valid());

  ServerSlot slot;
  for (const std::int64_t port : {8777, 8778}) {
    SCOPED_TRACE(port);
    ASSERT_TRUE(startServer(port, script, dataDir, shell, slot));
    const std::shared_ptr<ServerProcess> process = slot.current();
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(endsWithin(*process, kDeadline));
    EXPECT_FALSE(slot.holdsRunningServer());
    EXPECT_EQ(slot.current(), process);
  }

  // Both launches appended to the same log, each report followed by its output in order.
  const std::vector<std::string> lines = linesOf(readFile(log));
  ASSERT_EQ(lines.size(), 10u) << readFile(log);
  for (std::size_t launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE(launch);
    const json report = json::parse(lines[launch * 5]);
    expected["LUMVEX_PORT"] = launch == 0 ? "8777" : "8778";
    EXPECT_EQ(report["argv"], json({script.string(), "--no-browser"}));
    EXPECT_EQ(report["cmdline"], json({"python3", script.string(), "--no-browser"}));
    EXPECT_EQ(report["environ"].get<Environment>(), expected);
    EXPECT_EQ(report["stdout"], log.string());
    EXPECT_EQ(report["stderr"], log.string());
    // The lifeline's read end, and nothing else of the shell.
    EXPECT_EQ(report["inherited_fds"], json({3}));
    EXPECT_EQ(report["lifeline"], "pipe, read end");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(launch * 5) + 1,
                                       lines.begin() + static_cast<long>(launch * 5) + 5),
              (std::vector<std::string>{"out 1", "err 2", "out 3", "err 4"}));
  }
}

TEST(ServerLaunch, WithoutLogTheServerStillRunsWithOutputDiscarded) {
  TempDir temp;
  const fs::path script = installReportScript(temp.path());
  const fs::path dataDir = temp.path() / "data";
  { std::ofstream(dataDir) << "a plain file"; }
  const fs::path reportCopy = temp.path() / "report.json";

  ServerSlot slot;
  ASSERT_TRUE(startServer(8777, script, dataDir, {{"LUMVEX_TEST_REPORT", reportCopy.string()}}, slot));
  ASSERT_NE(slot.current(), nullptr);
  ASSERT_TRUE(endsWithin(*slot.current(), kDeadline));

  const json report = json::parse(readFile(reportCopy));
  EXPECT_EQ(report["stdout"], "/dev/null");
  EXPECT_EQ(report["stderr"], "/dev/null");
  EXPECT_EQ(readFile(dataDir), "a plain file");
}

TEST(ServerLaunch, MissingScriptLaunchesNothingAndTouchesNothing) {
  TempDir temp;
  fs::create_directories(temp.path() / "a folder.py");
  ServerSlot slot;
  ASSERT_TRUE(slot.launch([] { return ServerProcess::spawn("/bin/true", {}, {}, -1); }));
  const std::shared_ptr<ServerProcess> held = slot.current();

  for (const fs::path& script : {temp.path() / "missing.py", temp.path() / "a folder.py"}) {
    SCOPED_TRACE(script);
    const fs::path dataDir = temp.path() / "data";
    EXPECT_FALSE(startServer(8777, script, dataDir, {}, slot));
    EXPECT_FALSE(fs::exists(dataDir));
    EXPECT_EQ(slot.current(), held);
  }
  EXPECT_TRUE(endsWithin(*held, kDeadline));
}

TEST(ServerProcess, MissingInterpreterStartsAndEndsAtOnceWithComplaintInLog) {
  TempDir temp;
  const UniqueFd log = lumvex::logHandle(temp.path());
  ASSERT_TRUE(log.valid());
  const auto process = ServerProcess::spawn("/usr/bin/env", {"python3-does-not-exist", "script.py"},
                                            {"PATH=/usr/bin:/bin"}, log.get());
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(endsWithin(*process, kDeadline));
  EXPECT_NE(readFile(temp.path() / "server.log").find("python3-does-not-exist"), std::string::npos);
}

TEST(ServerProcess, LaunchFailureGivesNoProcess) {
  EXPECT_EQ(ServerProcess::spawn("/nonexistent/launcher", {}, {}, -1), nullptr);
  EXPECT_EQ(ServerProcess::spawn("/etc/hostname", {}, {}, -1), nullptr);  // not executable
}

class ServerProcessTerminate : public ::testing::TestWithParam<bool> {};

// SIGTERM reaches the child even when the launching thread has it blocked: the child starts
// with its own clean signal state.
TEST_P(ServerProcessTerminate, SigtermStopsRunningChildAndNothingAfterReaping) {
  const bool blockSigtermWhileSpawning = GetParam();
  sigset_t sigterm;
  sigset_t previous;
  ::sigemptyset(&sigterm);
  ::sigaddset(&sigterm, SIGTERM);
  if (blockSigtermWhileSpawning) {
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &sigterm, &previous), 0);
  }
  const auto process = spawnSleeper();
  if (blockSigtermWhileSpawning) {
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &previous, nullptr), 0);
  }
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(process->isRunning());

  process->terminate();
  expectEndedBySigterm(process->pid());
  EXPECT_FALSE(process->isRunning());

  // Reaped: the pid is free for reuse, so these must not signal anything.
  process->terminate();
  process->terminate();
  EXPECT_FALSE(process->isRunning());
}

INSTANTIATE_TEST_SUITE_P(SignalMask, ServerProcessTerminate, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "SigtermBlocked" : "Default"; });

TEST(ServerSlot, TerminateForQuitStopsHeldServerAndRefusesLaterLaunches) {
  ServerSlot slot;
  EXPECT_FALSE(slot.holdsRunningServer());
  ASSERT_TRUE(slot.launch(spawnSleeper));
  const auto held = slot.current();
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(slot.holdsRunningServer());
  EXPECT_FALSE(slot.quitting());

  slot.terminateForQuit();
  EXPECT_TRUE(slot.quitting());
  expectEndedBySigterm(held->pid());

  bool spawned = false;
  EXPECT_FALSE(slot.launch([&] {
    spawned = true;
    return spawnSleeper();
  }));
  EXPECT_FALSE(spawned);
  EXPECT_EQ(slot.current(), held);
  EXPECT_FALSE(slot.holdsRunningServer());
}

// A slot whose owner lets go of it only after exit() has run the static destructors, as the
// detached port selection thread may.
std::optional<ServerSlot> slotReleasedLast;

TEST(ServerSlotDeathTest, ASlotReleasedAfterTheStaticDestructorsStillUnregistersCleanly) {
  // Constructed before this slot, the global above is destroyed after everything that the slot
  // creates on first use. The sanitizer lanes see any access to what exit() already destroyed.
  EXPECT_EXIT(
      {
        slotReleasedLast.emplace();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ServerSlot, AbandonStopsARunningServerAndClears) {
  ServerSlot slot;
  ASSERT_TRUE(slot.launch(spawnSleeper));
  const auto running = slot.current();
  slot.abandon();
  EXPECT_EQ(slot.current(), nullptr);
  EXPECT_FALSE(slot.holdsRunningServer());
  expectEndedBySigterm(running->pid());
  EXPECT_FALSE(running->isRunning());

  // A server that has already ended is just let go.
  ASSERT_TRUE(slot.launch([] { return ServerProcess::spawn("/bin/true", {}, {}, -1); }));
  const auto ended = slot.current();
  ASSERT_TRUE(endsWithin(*ended, kDeadline));
  slot.abandon();
  EXPECT_EQ(slot.current(), nullptr);
  EXPECT_FALSE(slot.quitting());
}

// A server given up during port selection must not linger as a zombie: the main loop reaps it.
TEST(ServerSlot, AbandonedServerIsReapedByTheMainLoop) {
  ServerSlot slot;
  ASSERT_TRUE(slot.launch(spawnSleeper));
  const pid_t pid = slot.current()->pid();
  slot.abandon();
  const auto procEntry = std::filesystem::path("/proc") / std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::filesystem::exists(procEntry) && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(std::filesystem::exists(procEntry)) << "abandoned server " << pid << " was never reaped";
}

// A server that ends by itself while the shell runs (killed, crashed, asked to quit by another
// shell) is reaped by the main loop, with nobody asking about it: no zombie for the shell's life.
TEST(ServerSlot, ServerThatEndsByItselfIsReapedByTheMainLoop) {
  ServerSlot slot;
  ASSERT_TRUE(slot.launch(spawnSleeper));
  const std::shared_ptr<ServerProcess> held = slot.current();
  ::kill(held->pid(), SIGKILL);
  const auto procEntry = std::filesystem::path("/proc") / std::to_string(held->pid());
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::filesystem::exists(procEntry) && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(std::filesystem::exists(procEntry)) << "server " << held->pid() << " stayed a zombie";
  EXPECT_FALSE(slot.holdsRunningServer());
  slot.terminateForQuit();  // signals nothing: the pid may be another process's by now
}

TEST(ServerSlot, FailedLaunchClearsTheSlot) {
  ServerSlot slot;
  ASSERT_TRUE(slot.launch(spawnSleeper));
  const auto previous = slot.current();
  EXPECT_FALSE(slot.launch([] { return ServerProcess::spawn("/nonexistent/launcher", {}, {}, -1); }));
  EXPECT_EQ(slot.current(), nullptr);
  previous->terminate();
  EXPECT_TRUE(endsWithin(*previous, kDeadline));
}

// The server's lifeline ends when the shell lets go of it, and only then: the read end that each
// server gets sees end of file once the slot is gone, even while another child of the shell runs
// that a library started keeping every descriptor it could (the write end is close-on-exec).
TEST(ServerSlot, LifelineEndsWhenTheShellLetsGoWhateverElseItStarted) {
  auto slot = std::make_unique<ServerSlot>();
  ASSERT_GE(slot->lifeline(), 0);
  ASSERT_TRUE(slot->launch([&] {
    return ServerProcess::spawn(LUMVEX_TEST_PYTHON, {"-c", kLifelineReader}, {"LUMVEX_LIFELINE_FD=3"}, -1,
                                slot->lifeline());
  }));
  const std::shared_ptr<ServerProcess> server = slot->current();
  ASSERT_NE(server, nullptr);

  const char* sleeper[] = {"/bin/sleep", "30", nullptr};
  GPid careless = 0;
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(sleeper), nullptr,
                            static_cast<GSpawnFlags>(G_SPAWN_LEAVE_DESCRIPTORS_OPEN | G_SPAWN_DO_NOT_REAP_CHILD),
                            nullptr, nullptr, &careless, nullptr));

  EXPECT_FALSE(endsWithin(*server, 500ms)) << "the lifeline ended while the shell still held it";
  slot.reset();
  const std::optional<siginfo_t> ending = endingOf(server->pid());
  ASSERT_TRUE(ending.has_value()) << "the server never saw its lifeline end";
  EXPECT_EQ(ending->si_code, CLD_EXITED);
  EXPECT_EQ(ending->si_status, 0);
  EXPECT_FALSE(server->isRunning());

  ::kill(careless, SIGKILL);
  ::waitpid(careless, nullptr, 0);
}

// A library that gives up with exit() while a server runs: the server is stopped as on a quit,
// even one that does not watch its lifeline.
TEST(ServerSlotDeathTest, ExitFromAnywhereStopsTheHeldServer) {
  TempDir temp;
  const fs::path ready = temp.path() / "ready";
  const fs::path marker = temp.path() / "signal";
  EXPECT_EXIT(
      {
        ServerSlot slot;
        slot.launch([&] {
          return ServerProcess::spawn(LUMVEX_TEST_PYTHON, {"-c", kSigtermRecorder, ready.string(), marker.string()},
                                      {}, -1);
        });
        if (!fileAppearsWithin(ready, kDeadline)) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ASSERT_TRUE(fileAppearsWithin(marker, kDeadline)) << "the server was not stopped when the process called exit()";
  EXPECT_EQ(readFile(marker), "SIGTERM");
}
