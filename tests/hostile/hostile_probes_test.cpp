// The real probe against a hostile peer: tests/hostile/hostile_peer.py serves randomised bad
// replies on a few loopback ports while several threads probe them, over and over. Every probe
// must end within its 2.0 s bound with a sane verdict, and the process's memory must stay flat.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/GPtr.hpp"
#include "supervision/ControlRequests.hpp"

namespace lumvex {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kReplies = 10'000;  // bad replies the peer must serve over the run
// Probes to make: a few more than the replies required, since a probe that gives up at its
// bound may leave before the peer has counted what it was sending.
constexpr int kProbes = kReplies + kReplies / 50;
constexpr int kProbingThreads = 8;
constexpr int kPorts = 4;
constexpr double kBoundSlack = 0.4;    // seconds past the 2.0 s bound, for a loaded machine
constexpr auto kRunLimit = 240s;       // the run fails rather than go on past this
constexpr long kRssGrowthLimitKb = 64 * 1024;

long rssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The hostile peer as a child process: stdin is a pipe it watches, so it ends with this test.
class HostilePeer {
 public:
  HostilePeer() {
    GError* error = nullptr;
    process_ = adoptGObject(g_subprocess_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE), &error,
        LUMVEX_TEST_PYTHON, LUMVEX_HOSTILE_PEER, "--count", std::to_string(kPorts).c_str(), nullptr));
    const GErrorPtr owned(error);
    if (!process_) throw std::runtime_error(error ? error->message : "cannot start the hostile peer");
    lines_ = adoptGObject(g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())));
    std::istringstream listening(readLine());
    std::string word;
    listening >> word;
    if (word != "listening") throw std::runtime_error("the hostile peer did not start: " + word);
    for (std::int64_t port; listening >> port;) ports.push_back(port);
  }

  ~HostilePeer() {
    if (process_) {
      g_subprocess_force_exit(process_.get());
      g_subprocess_wait(process_.get(), nullptr, nullptr);
    }
  }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  // Stops the peer and returns what it reports having served.
  nlohmann::json stop() {
    g_subprocess_send_signal(process_.get(), SIGTERM);
    const std::string line = readLine();
    g_subprocess_wait(process_.get(), nullptr, nullptr);
    if (!line.starts_with("served ")) return nlohmann::json::object();
    return nlohmann::json::parse(line.substr(7), nullptr, false);
  }

  std::vector<std::int64_t> ports;

 private:
  // Blocking reads of the peer's own lines: it prints one when it starts and one when it stops.
  std::string readLine() {
    const GCharPtr line(g_data_input_stream_read_line_utf8(lines_.get(), nullptr, nullptr, nullptr));
    return line ? std::string(line.get()) : std::string();
  }

  GObjectPtr<GSubprocess> process_;
  GObjectPtr<GDataInputStream> lines_;
};

std::string describe(const ProbeResult& result) {
  return std::string("{listening ") + (result.listening ? "1" : "0") + ", lumvex " + (result.lumvex ? "1" : "0") +
         ", version \"" + result.version + "\"}";
}

// Only a well-formed reply may be taken for a Lumvex server: "1.0.0" when sent at once,
// "1.0.0-trickle" when it trickled in within the bound, "1.0.0-chunked" when chunked and just
// within the body limit. The peer's other versions mark replies that are too long or malformed.
bool sane(const ProbeResult& result) {
  if (result.lumvex) {
    return result.listening &&
           (result.version == "1.0.0" || result.version == "1.0.0-trickle" || result.version == "1.0.0-chunked");
  }
  return result.version.empty();
}

TEST(HostileProbes, EveryProbeEndsWithinItsBoundWithASaneVerdictAndMemoryStaysFlat) {
  // The HTTP client's object system warns about each negative Content-Length it is sent; counted
  // here instead of printed thousands of times.
  static std::atomic<int> libraryWarnings{0};
  g_log_set_handler(
      "GLib-GObject", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) { ++libraryWarnings; },
      nullptr);
  HostilePeer peer;
  ASSERT_EQ(peer.ports.size(), static_cast<size_t>(kPorts));

  std::atomic<int> started{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::map<std::string, int> verdicts;
  double slowest = 0.0;

  // A first round warms up the HTTP client's one-time allocations before the baseline is taken.
  for (const std::int64_t port : peer.ports) probe(port);
  const long baselineKb = rssKb();
  std::atomic<long> peakKb{baselineKb};
  std::thread sampler([&] {
    while (!stop) {
      const long now = rssKb();
      long seen = peakKb;
      while (now > seen && !peakKb.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  const auto runStart = Clock::now();
  std::vector<std::thread> probers;
  for (int t = 0; t < kProbingThreads; ++t) {
    probers.emplace_back([&, t] {
      std::mt19937 pick(static_cast<unsigned>(t));
      while (started++ < kProbes && Clock::now() - runStart < kRunLimit) {
        const std::int64_t port = peer.ports[pick() % peer.ports.size()];
        const auto start = Clock::now();
        const ProbeResult result = probe(port);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        std::lock_guard lock(mutex);
        slowest = std::max(slowest, elapsed);
        ++verdicts[!result.listening ? "nothing" : result.lumvex ? "lumvex " + result.version : "foreign"];
        if (elapsed > control::kCompletionWait.count() + kBoundSlack || !sane(result)) {
          failures.push_back("port " + std::to_string(port) + ": " + describe(result) + " after " +
                             std::to_string(elapsed) + " s");
        }
      }
    });
  }
  for (auto& prober : probers) prober.join();
  const double runSeconds = std::chrono::duration<double>(Clock::now() - runStart).count();
  stop = true;
  sampler.join();
  const nlohmann::json served = peer.stop();

  std::printf("probes: %d in %.1f s, slowest %.3f s; RSS baseline %ld kB, peak %ld kB\n",
              std::min(started.load(), kProbes), runSeconds, slowest, baselineKb, peakKb.load());
  for (const auto& [verdict, count] : verdicts) std::printf("  verdict %-22s %d\n", verdict.c_str(), count);
  std::printf("peer served: %s\n", served.dump().c_str());
  std::printf("object system warnings from the HTTP client: %d\n", libraryWarnings.load());

  EXPECT_GE(started.load(), kProbes) << "the run hit its time limit";
  EXPECT_TRUE(failures.empty()) << failures.size() << " probes failed, e.g. " << failures.front();
  EXPECT_LT(peakKb - baselineKb, kRssGrowthLimitKb) << "kB of memory growth";
  ASSERT_TRUE(served.contains("total"));
  EXPECT_GE(served["total"].get<int>(), kReplies);
  for (const auto& [mode, count] : served["modes"].items()) EXPECT_GT(count.get<int>(), 0) << mode;
  EXPECT_GT(verdicts["lumvex 1.0.0"], 0) << "well-formed replies must still be recognised";
  EXPECT_GT(verdicts["lumvex 1.0.0-chunked"], 0) << "chunked bodies within the limit must still be recognised";
}

}  // namespace
}  // namespace lumvex
