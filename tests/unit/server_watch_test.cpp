#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/UniqueFd.hpp"
#include "supervision/ServerProcess.hpp"
#include "supervision/ServerWatch.hpp"

namespace lumvex {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// Runs the default main context until `done` holds or the deadline passes.
bool iterateUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Gone from /proc: reaped, which only the main loop's own watch does here (nobody else asks).
bool reapedByTheMainLoop(pid_t pid) {
  const std::string entry = "/proc/" + std::to_string(pid);
  return iterateUntil([&] { return ::access(entry.c_str(), F_OK) != 0; });
}

TEST(SocketInodeOfLink, ReadsOnlyASocketLink) {
  const struct {
    const char* link;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"socket:[12345]", 12345},
      {"socket:[18446744073709551615]", 18446744073709551615ULL},
      {"socket:[]", std::nullopt},
      {"socket:[12a]", std::nullopt},
      {"socket:[-1]", std::nullopt},
      {"socket:[123", std::nullopt},
      {"pipe:[12345]", std::nullopt},
      {"/dev/null", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(socketInodeOfLink(c.link), c.expected) << c.link;
}

// A child that listens on a loopback port of the kernel's choosing and writes the port to `out`.
constexpr const char* kListener =
    "import socket, sys, time\n"
    "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)\n"
    "print(s.getsockname()[1], flush=True)\n"
    "time.sleep(60)\n";

struct ListeningChild {
  std::shared_ptr<ServerProcess> process;
  std::int64_t port = 0;
};

ListeningChild startListeningChild() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  ListeningChild child{ServerProcess::spawn(LUMVEX_TEST_PYTHON, {"-c", kListener}, {}, writeEnd.get()), 0};
  writeEnd.reset();
  std::string text;
  char c = 0;
  while (::read(readEnd.get(), &c, 1) == 1 && c != '\n') text += c;
  child.port = text.empty() ? 0 : std::stoll(text);
  return child;
}

TEST(FindListenerProcess, FindsTheProcessThatHoldsTheListener) {
  const ListeningChild child = startListeningChild();
  ASSERT_TRUE(child.process);
  ASSERT_GT(child.port, 0);
  const auto found = findListenerProcess(child.port);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, child.process->pid());
  EXPECT_TRUE(found->pidfd);

  // Once it has gone, nothing listens there.
  ::kill(child.process->pid(), SIGKILL);
  ASSERT_TRUE(iterateUntil([&] { return !child.process->isRunning(); }));
  EXPECT_FALSE(findListenerProcess(child.port));
}

TEST(ServerWatch, AFoundServerThatEndsIsReportedOnce) {
  const ListeningChild child = startListeningChild();
  ASSERT_TRUE(child.process);
  auto found = findListenerProcess(child.port);
  ASSERT_TRUE(found);
  int ended = 0;
  const auto watch = ServerWatch::found(std::move(*found), [&] { ++ended; });
  // Nothing while it runs.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ended, 0);
  ::kill(child.process->pid(), SIGKILL);
  EXPECT_TRUE(iterateUntil([&] { return ended > 0; }));
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ended, 1);
}

TEST(ServerWatch, ALaunchedServerThatEndsIsReportedOnceUnlessTheWatchHasGone) {
  // Watched while it runs, and watched only after the main loop has already seen it end.
  for (const bool endedFirst : {false, true}) {
    const auto process = ServerProcess::spawn("/bin/sleep", {"30"}, {}, -1);
    ASSERT_TRUE(process);
    if (endedFirst) {
      ::kill(process->pid(), SIGKILL);
      ASSERT_TRUE(reapedByTheMainLoop(process->pid()));
    }
    int ended = 0;
    const auto watch = ServerWatch::launched(process, [&] { ++ended; });
    if (!endedFirst) ::kill(process->pid(), SIGKILL);
    EXPECT_TRUE(iterateUntil([&] { return ended > 0; })) << "ended first: " << endedFirst;
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(ended, 1) << "ended first: " << endedFirst;
  }

  // A watch that has gone (a new server was chosen, the window closed) reports nothing.
  const auto process = ServerProcess::spawn("/bin/sleep", {"30"}, {}, -1);
  ASSERT_TRUE(process);
  int ended = 0;
  auto watch = ServerWatch::launched(process, [&] { ++ended; });
  watch.reset();
  ::kill(process->pid(), SIGKILL);
  ASSERT_TRUE(reapedByTheMainLoop(process->pid()));
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ended, 0);
}

}  // namespace
}  // namespace lumvex
