#include "supervision/ControlRequests.hpp"

#include <httplib.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "common/Unicode.hpp"

namespace lumvex {
namespace {

using Clock = std::chrono::steady_clock;

// A request is never cancelled, but its loader thread must not live forever: a reply that
// keeps trickling in (head or body, each gap shorter than the idle timeout) is cut off this long
// after the start. Callers stopped waiting long before, so this never changes a result.
constexpr control::Seconds kLoaderLifetime{10.0};

constexpr const char* kLoopbackHost = "127.0.0.1";

// Ports for which no connection can be made; a request for them finds nothing at once.
bool isConnectablePort(std::int64_t port) { return port >= 1 && port <= 65535; }

// What a request's completion saw of the reply.
struct Reply {
  bool headArrived = false;
  int status = 0;
  std::optional<std::string> body;  // only when the whole body arrived
};

// Whether a request is still running, for its lifetime watch.
struct RequestRun {
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;

  void finish() {
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    ended.notify_one();
  }
};

// Shuts the client's connection down when its request is still running at `giveUpAt`. This is
// the only way to end a reply whose head itself never finishes, since the client's callbacks
// begin with a complete head; httplib's `stop` is meant to be called from another thread.
void watchLifetime(std::shared_ptr<httplib::Client> client, std::shared_ptr<RequestRun> run,
                   Clock::time_point giveUpAt) {
  try {
    std::thread([client = std::move(client), run = std::move(run), giveUpAt] {
      std::unique_lock lock(run->mutex);
      if (!run->ended.wait_until(lock, giveUpAt, [&run] { return run->finished; })) client->stop();
    }).detach();
  } catch (const std::exception&) {
    // Without a watch the request still ends by its idle timeout unless the peer keeps trickling.
  }
}

// Sends `request` to the loopback server on `port` and waits for the whole reply, on the
// calling (loader) thread.
Reply perform(int port, httplib::Request request, control::Seconds idleTimeout) {
  auto client = std::make_shared<httplib::Client>(kLoopbackHost, port);
  client->set_connection_timeout(idleTimeout);
  client->set_read_timeout(idleTimeout);
  client->set_write_timeout(idleTimeout);

  Reply reply;
  // The head counts as soon as it arrives, even when the body later fails or times out.
  request.response_handler = [&reply](const httplib::Response& head) {
    reply.headArrived = true;
    reply.status = head.status;
    return true;
  };

  const auto run = std::make_shared<RequestRun>();
  watchLifetime(client, run, Clock::now() + std::chrono::duration_cast<Clock::duration>(kLoaderLifetime));
  const httplib::Result result = client->send(request);
  run->finish();

  if (result) {
    // Replies without a body (e.g. status 204) never reach the response handler.
    reply.headArrived = true;
    reply.status = result->status;
    reply.body = result->body;
  }
  return reply;
}

// The state one call shares with its loader thread. The loader publishes its outcome under
// the lock unless the caller has already given up; the caller reads once and gives up, so a
// late completion can never change what the caller returned.
template <typename Outcome>
struct PendingCall {
  std::mutex mutex;
  std::condition_variable completed;
  bool finished = false;
  bool abandoned = false;
  Outcome outcome{};
};

// Runs `work` on a detached loader thread of its own and waits for its outcome until
// kCompletionWait after the start. Returns a default Outcome when the work has not finished
// by then (or could not be started).
template <typename Outcome, typename Work>
Outcome runOnLoaderThread(Work work) {
  auto call = std::make_shared<PendingCall<Outcome>>();
  try {
    std::thread([call, work = std::move(work)]() mutable {
      Outcome outcome{};
      try {
        outcome = work();
      } catch (const std::exception&) {
        // A failed request is a request that found nothing.
      }
      {
        std::lock_guard lock(call->mutex);
        if (call->abandoned) return;
        call->outcome = std::move(outcome);
        call->finished = true;
      }
      call->completed.notify_one();
    }).detach();
  } catch (const std::exception&) {
    return Outcome{};
  }

  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(control::kCompletionWait);
  std::unique_lock lock(call->mutex);
  call->completed.wait_until(lock, deadline, [&call] { return call->finished; });
  call->abandoned = true;
  return call->outcome;
}

}  // namespace

ProbeResult evaluateInfoReply(int status, const std::optional<std::string>& body) {
  ProbeResult result;
  result.listening = true;
  if (status != 200 || !body) return result;

  const auto document = nlohmann::json::parse(*body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return result;
  const auto app = document.find("app");
  if (app == document.end() || !app->is_string()) return result;
  if (!canonicallyEqual(app->get_ref<const std::string&>(), "Lumvex")) return result;

  result.lumvex = true;
  const auto version = document.find("version");
  if (version != document.end() && version->is_string()) result.version = version->get<std::string>();
  return result;
}

bool isSameVersion(const ProbeResult& result, std::string_view appVersion) {
  return result.lumvex && canonicallyEqual(result.version, appVersion);
}

std::string controlURL(std::int64_t port, std::string_view path) {
  std::string url = "http://";
  url += kLoopbackHost;
  url += ':';
  url += std::to_string(port);
  url += path;
  return url;
}

ProbeResult probe(std::int64_t port) {
  if (!isConnectablePort(port)) return {};
  return runOnLoaderThread<ProbeResult>([connectPort = static_cast<int>(port)] {
    httplib::Request request;
    request.method = "GET";
    request.path = "/api/info";
    const Reply reply = perform(connectPort, std::move(request), control::kInfoIdleTimeout);
    return reply.headArrived ? evaluateInfoReply(reply.status, reply.body) : ProbeResult{};
  });
}

void quitServer(std::int64_t port) {
  if (isConnectablePort(port)) {
    // The reply is not looked at: only the server's going away matters, and the watch sees that.
    runOnLoaderThread<bool>([connectPort = static_cast<int>(port)] {
      httplib::Request request;
      request.method = "POST";
      request.path = "/api/quit";
      request.set_header("Content-Type", "application/json");
      request.body = "{}";
      perform(connectPort, std::move(request), control::kQuitIdleTimeout);
      return true;
    });
  }

  // Release watch: a fixed number of probes, pausing only while the port still answers.
  for (int attempt = 0; attempt < control::kReleaseWatchProbes; ++attempt) {
    if (probe(port).listening) std::this_thread::sleep_for(control::kReleaseWatchPause);
  }
}

}  // namespace lumvex
