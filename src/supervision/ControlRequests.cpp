#include "supervision/ControlRequests.hpp"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "common/Endpoint.hpp"
#include "common/GPtr.hpp"
#include "common/Unicode.hpp"
#include "common/UniqueFd.hpp"

namespace lumvex {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A main context of the request's own, the calling thread's default while it exists: the HTTP
// client attaches its sources to it, and they run only while this thread iterates it. Nothing
// runs on other threads, and nothing is left behind once the request is over.
class PrivateContext {
 public:
  PrivateContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_.get()); }
  ~PrivateContext() {
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

  [[nodiscard]] GMainContext* get() const { return context_.get(); }

  // Iterates until `done` or `givenUp` is set.
  void runUntil(const bool& done, const bool& givenUp) const {
    while (!done && !givenUp) g_main_context_iteration(context_.get(), TRUE);
  }

 private:
  GMainContextPtr context_;
};

// Cancels a request's operations once its time is up. A cancelled operation normally completes
// at once; one that has not completed `grace` later is given up on, so that the request ends
// even where the HTTP client fails to finish an operation at all.
class Deadline {
 public:
  Deadline(GMainContext* context, GCancellable* cancellable, control::Seconds after, control::Seconds grace)
      : cancel_(timeoutSource(after)), giveUp_(timeoutSource(after + grace)) {
    g_source_set_callback(
        cancel_,
        [](gpointer data) {
          g_cancellable_cancel(static_cast<GCancellable*>(data));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(cancellable), g_object_unref);
    g_source_set_callback(
        giveUp_,
        [](gpointer data) {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &givenUp_, nullptr);
    g_source_attach(cancel_, context);
    g_source_attach(giveUp_, context);
  }
  ~Deadline() {
    for (GSource* source : {cancel_, giveUp_}) {
      g_source_destroy(source);
      g_source_unref(source);
    }
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  [[nodiscard]] const bool& givenUp() const { return givenUp_; }

 private:
  static GSource* timeoutSource(control::Seconds after) {
    return g_timeout_source_new(static_cast<guint>(std::lround(after.count() * 1000.0)));
  }

  GSource* cancel_;
  GSource* giveUp_;
  bool givenUp_ = false;
};

// The outcome of one asynchronous operation, shared with its callback: an operation that
// completes only after the request has given up on it still writes into live memory.
template <typename Outcome>
struct Pending {
  bool done = false;
  Outcome outcome{};

  // The callback's data: a reference of its own, which the callback takes back.
  static gpointer callbackData(const std::shared_ptr<Pending>& pending) {
    return std::make_unique<std::shared_ptr<Pending>>(pending).release();
  }
  static std::shared_ptr<Pending> fromCallbackData(gpointer data) {
    const std::unique_ptr<std::shared_ptr<Pending>> owned(static_cast<std::shared_ptr<Pending>*>(data));
    return *owned;
  }
};

struct BodyRead {
  std::array<char, 1024> buffer{};
  gssize count = -1;
};

// What a request saw of the reply.
struct Reply {
  bool headArrived = false;
  int status = 0;
  bool headTooLong = false;
  std::optional<std::string> body;  // only when wanted and the whole body arrived within the limit
};

// One request to the loopback server, from start to cleanup, on the calling thread.
class Exchange {
 public:
  Exchange(std::int64_t port, const char* method, const char* path)
      : cancellable_(adoptGObject(g_cancellable_new())),
        deadline_(context_.get(), cancellable_.get(), control::kCompletionWait, control::kCancelGrace),
        // No proxy: a proxy from the environment must never see, or answer for, the loopback.
        session_(adoptGObject(soup_session_new_with_options(
            "proxy-resolver", nullptr, "timeout", static_cast<guint>(control::kIdleTimeout.count()), nullptr))),
        message_(adoptGObject(soup_message_new(method, serverURL(port, path).c_str()))) {
    // The body is read as sent: a compressed one could not be bounded by what arrives.
    soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_CONTENT_DECODER);
    // A redirect would take the request away from the loopback port it is about.
    if (message_) soup_message_add_flags(message_.get(), SOUP_MESSAGE_NO_REDIRECT);
  }

  // Cancel what is still pending, so that nothing waits for the peer once the call is over;
  // only then let go of the body stream, whose closing would otherwise read the rest.
  ~Exchange() {
    g_cancellable_cancel(cancellable_.get());
    body_.reset();
    soup_session_abort(session_.get());
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void addHeader(const char* name, const std::string& value) {
    if (message_) soup_message_headers_append(soup_message_get_request_headers(message_.get()), name, value.c_str());
  }

  void setJsonBody(std::string_view json) {
    if (!message_) return;
    GBytes* bytes = g_bytes_new(json.data(), json.size());
    soup_message_set_request_body_from_bytes(message_.get(), "application/json", bytes);
    g_bytes_unref(bytes);
  }

  // Sends the request and waits for the response head. `wantBody(status)` says whether the body
  // is needed for the verdict.
  template <typename WantBody>
  Reply perform(WantBody wantBody) {
    Reply reply;
    if (!message_) return reply;
    const auto sent = std::make_shared<Pending<GObjectPtr<GInputStream>>>();
    soup_session_send_async(
        session_.get(), message_.get(), G_PRIORITY_DEFAULT, cancellable_.get(),
        [](GObject* session, GAsyncResult* result, gpointer data) {
          const auto state = Pending<GObjectPtr<GInputStream>>::fromCallbackData(data);
          state->outcome.reset(soup_session_send_finish(SOUP_SESSION(session), result, nullptr));
          state->done = true;
        },
        Pending<GObjectPtr<GInputStream>>::callbackData(sent));
    context_.runUntil(sent->done, deadline_.givenUp());
    if (!sent->done) return reply;
    body_ = std::move(sent->outcome);
    if (!body_) return reply;

    reply.headArrived = true;
    reply.status = static_cast<int>(soup_message_get_status(message_.get()));
    reply.headTooLong = headSize() > control::kHeadLimit;
    if (!reply.headTooLong && wantBody(reply.status)) reply.body = readBody();
    return reply;
  }

 private:
  // The header fields as they came, about: name, value and the separators of each line.
  std::size_t headSize() const {
    std::size_t size = 0;
    soup_message_headers_foreach(
        soup_message_get_response_headers(message_.get()),
        [](const char* name, const char* value, gpointer data) {
          *static_cast<std::size_t*>(data) += std::strlen(name) + std::strlen(value) + 4;
        },
        &size);
    return size;
  }

  // The whole body, or nothing when it ends in an error, is cut off by the deadline or grows past
  // the limit. Reading stops within a buffer's length past the limit.
  std::optional<std::string> readBody() {
    std::string body;
    for (;;) {
      const auto read = std::make_shared<Pending<BodyRead>>();
      // Workaround: always read into the whole buffer, never a smaller piece of it.
      // Reason: a read with room for a single byte never completes on a chunked body.
      // Upstream: libsoup 3 reads a chunked body's trailer lines into the caller's buffer and,
      // with room for one byte only, fails an assertion there and never completes the read.
      // When it can go: once libsoup reads trailers into a buffer of its own: with a one-byte
      // read here, the chunked cases of control_requests_test and the hostile probes must pass.
      g_input_stream_read_async(
          body_.get(), read->outcome.buffer.data(), read->outcome.buffer.size(), G_PRIORITY_DEFAULT,
          cancellable_.get(),
          [](GObject* stream, GAsyncResult* result, gpointer data) {
            const auto state = Pending<BodyRead>::fromCallbackData(data);
            state->outcome.count = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, nullptr);
            state->done = true;
          },
          Pending<BodyRead>::callbackData(read));
      context_.runUntil(read->done, deadline_.givenUp());
      const gssize count = read->done ? read->outcome.count : -1;
      if (count < 0) return std::nullopt;
      if (count == 0) return declaredLengthMet(body.size()) ? std::optional(std::move(body)) : std::nullopt;
      body.append(read->outcome.buffer.data(), static_cast<std::size_t>(count));
      if (body.size() > control::kBodyLimit) return std::nullopt;
    }
  }

  // Whether a body that ended after `size` bytes is as long as its Content-Length says. An
  // HTTP/1.0 peer's close ends its body as libsoup reads it, even one cut short of its length.
  bool declaredLengthMet(std::size_t size) const {
    SoupMessageHeaders* headers = soup_message_get_response_headers(message_.get());
    return soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH ||
           soup_message_headers_get_content_length(headers) == static_cast<goffset>(size);
  }

  PrivateContext context_;  // first: everything below attaches to it
  GObjectPtr<GCancellable> cancellable_;
  Deadline deadline_;
  GObjectPtr<SoupSession> session_;
  GObjectPtr<SoupMessage> message_;
  GObjectPtr<GInputStream> body_;
};

// A peer's text for a debug line: escaped and bounded.
std::string forLog(std::string_view text) {
  const std::string cut(text.substr(0, 64));
  const GCharPtr escaped(g_strescape(cut.c_str(), nullptr));
  return std::string(escaped.get()) + (text.size() > cut.size() ? "..." : "");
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

ProbeResult probe(std::int64_t port) {
  if (!isConnectablePort(port)) return {};
  const auto start = Clock::now();
  Exchange exchange(port, "GET", "/api/info");
  const Reply reply = exchange.perform([](int status) { return status == 200; });
  const ProbeResult result = reply.headArrived ? evaluateInfoReply(reply.status, reply.body) : ProbeResult{};

  if (!result.listening) {
    g_debug("probe of port %" G_GINT64_FORMAT ": nothing answers (%.3f s)", port, secondsSince(start));
  } else if (!result.lumvex) {
    g_debug("probe of port %" G_GINT64_FORMAT ": another program, status %d%s (%.3f s)", port, reply.status,
            reply.headTooLong                    ? ", head too long"
            : reply.status == 200 && !reply.body ? ", body incomplete or too long"
                                                 : "",
            secondsSince(start));
  } else {
    g_debug("probe of port %" G_GINT64_FORMAT ": Lumvex server, version \"%s\" (%.3f s)", port,
            forLog(result.version).c_str(), secondsSince(start));
  }
  return result;
}

std::optional<std::string> readQuitKey(const std::filesystem::path& dataDir) {
  const std::filesystem::path file = dataDir / control::kQuitKeyName;
  // O_NONBLOCK: a FIFO at that name must not hold the open up. O_NOFOLLOW: a link may point anywhere.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      info.st_size > static_cast<off_t>(control::kQuitKeyFileLimit)) {
    return std::nullopt;
  }
  std::array<char, control::kQuitKeyFileLimit + 1> buffer{};
  std::size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t got = ::read(fd.get(), buffer.data() + size, buffer.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  if (size > control::kQuitKeyFileLimit) return std::nullopt;  // grew since it was measured
  std::string key(buffer.data(), size);
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  const bool hex = !key.empty() && key.find_first_not_of("0123456789abcdef") == std::string::npos;
  return hex ? std::optional(std::move(key)) : std::nullopt;
}

void quitServer(std::int64_t port, const std::optional<std::string>& quitKey) {
  if (isConnectablePort(port)) {
    // The reply is not looked at: only the server's going away matters, and the watch sees that.
    const auto start = Clock::now();
    Exchange exchange(port, "POST", "/api/quit");
    if (quitKey) exchange.addHeader(control::kQuitKeyHeader, *quitKey);
    exchange.setJsonBody("{}");
    const Reply reply = exchange.perform([](int) { return false; });
    if (reply.headArrived) {
      g_debug("quit request to port %" G_GINT64_FORMAT " (%s): status %d (%.3f s)", port,
              quitKey ? "with the quit key" : "without a quit key", reply.status, secondsSince(start));
    } else {
      g_debug("quit request to port %" G_GINT64_FORMAT ": no reply (%.3f s)", port, secondsSince(start));
    }
  }

  // Release watch: a fixed number of probes, pausing only while the port still answers.
  int answered = 0;
  for (int attempt = 0; attempt < control::kReleaseWatchProbes; ++attempt) {
    if (probe(port).listening) {
      ++answered;
      std::this_thread::sleep_for(control::kReleaseWatchPause);
    }
  }
  g_debug("release watch of port %" G_GINT64_FORMAT ": %d of %d probes still answered", port, answered,
          control::kReleaseWatchProbes);
}

}  // namespace lumvex
