// The control requests against real listeners on 127.0.0.1: small scripted servers on raw
// sockets, so that each case can send exactly the bytes (or the silence) it is about.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.hpp"

#include "common/Endpoint.hpp"
#include "common/UniqueFd.hpp"
#include "supervision/ControlRequests.hpp"

namespace lumvex {

static void PrintTo(const ProbeResult& result, std::ostream* out) {
  *out << "{listening " << result.listening << ", lumvex " << result.lumvex << ", version \"" << result.version
       << "\"}";
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A TCP socket bound to an ephemeral loopback port.
UniqueFd boundLoopbackSocket() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

std::int64_t localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Holds a loopback port that nobody listens on: bound, never listening, so connections are
// refused and no other test can take the port meanwhile.
class ClosedPort {
 public:
  ClosedPort() : socket_(boundLoopbackSocket()) {}
  [[nodiscard]] std::int64_t port() const { return localPort(socket_.get()); }

 private:
  UniqueFd socket_;
};

// False once the peer is gone.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Reads up to `count` more bytes into `into`; false on close, error or 5 s of silence.
bool receiveSome(int fd, std::string& into) {
  pollfd watch{fd, POLLIN, 0};
  if (::poll(&watch, 1, 5000) <= 0) return false;
  char buffer[4096];
  const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
  if (received <= 0) return false;
  into.append(buffer, static_cast<size_t>(received));
  return true;
}

struct ReceivedRequest {
  std::string requestLine;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  Clock::time_point arrival;

  [[nodiscard]] std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        found.push_back(value);
    }
    return found;
  }
};

// Reads one request (head, then a body of Content-Length bytes).
std::optional<ReceivedRequest> readRequest(int fd) {
  std::string data;
  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!receiveSome(fd, data)) return std::nullopt;
  }
  ReceivedRequest request;
  request.arrival = Clock::now();
  size_t lineStart = 0;
  size_t lineEnd = data.find("\r\n");
  request.requestLine = data.substr(0, lineEnd);
  size_t contentLength = 0;
  while (lineEnd < headEnd) {
    lineStart = lineEnd + 2;
    lineEnd = data.find("\r\n", lineStart);
    const std::string line = data.substr(lineStart, lineEnd - lineStart);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  if (const auto lengths = request.values("Content-Length"); !lengths.empty()) contentLength = std::stoul(lengths.front());
  request.body = data.substr(headEnd + 4);
  while (request.body.size() < contentLength) {
    if (!receiveSome(fd, request.body)) return std::nullopt;
  }
  return request;
}

std::string httpReply(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

constexpr std::string_view kCompatibleBody = R"({"app":"Lumvex","version":"1.2.3"})";

// A loopback listener that hands each accepted connection, in order, to a script. The script
// decides what the peer sees; a connection whose script returns Park stays open (silent) until
// the server is destroyed, any other is closed when its script returns.
class ScriptedServer {
 public:
  enum class After { Close, Park };
  using Script = std::function<After(ScriptedServer& server, int connection, int index)>;

  explicit ScriptedServer(Script script) : listener_(boundLoopbackSocket()), script_(std::move(script)) {
    if (!listener_ || ::listen(listener_.get(), 16) != 0) ADD_FAILURE() << "cannot listen on loopback";
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  [[nodiscard]] std::int64_t port() const { return localPort(listener_.get()); }

  // Scripts call this for every request they read, so that tests can look at them.
  void record(ReceivedRequest request) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    changed_.notify_all();
  }
  // Scripts call this when they are done with their work, e.g. a long reply has been sent.
  void markDone() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }

  std::vector<ReceivedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool waitUntilDone(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return done_; });
  }

 private:
  void serve() {
    std::vector<UniqueFd> parked;
    int index = 0;
    while (!stopping_) {
      pollfd watch{listener_.get(), POLLIN, 0};
      if (::poll(&watch, 1, 20) <= 0) continue;
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      if (script_(*this, connection.get(), index++) == After::Park) parked.push_back(std::move(connection));
    }
  }

  UniqueFd listener_;
  Script script_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedRequest> requests_;
  bool done_ = false;
  std::thread thread_;  // last: starts after everything it uses exists
};

// A server that reads each request and answers it with fixed bytes.
ScriptedServer::Script answerWith(std::string reply) {
  return [reply = std::move(reply)](ScriptedServer&, int connection, int) {
    if (readRequest(connection)) sendAll(connection, reply);
    return ScriptedServer::After::Close;
  };
}

// ---------------------------------------------------------------------------------------------
// probe: what each kind of reply yields

struct ReplyCase {
  const char* name;
  std::string reply;  // raw bytes sent after the request has been read
  ProbeResult expected;
};

void PrintTo(const ReplyCase& replyCase, std::ostream* out) { *out << replyCase.name; }

class ProbeReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ProbeReplyTest, EvaluatesTheReply) {
  ScriptedServer server(answerWith(GetParam().reply));
  EXPECT_EQ(probe(server.port()), GetParam().expected);
}

const ProbeResult kNothing{false, false, ""};
const ProbeResult kForeign{true, false, ""};

INSTANTIATE_TEST_SUITE_P(
    Replies, ProbeReplyTest,
    ::testing::Values(
        ReplyCase{"Compatible", httpReply("200 OK", kCompatibleBody), {true, true, "1.2.3"}},
        ReplyCase{"CompatibleChunked",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"app\":\"Lumvex\",\r\n"
                  "12\r\n\"version\":\"2.0.1\"}\r\n0\r\n\r\n",
                  {true, true, "2.0.1"}},
        ReplyCase{"NotFound", httpReply("404 Not Found", kCompatibleBody), kForeign},
        ReplyCase{"ServerError", httpReply("500 Internal Server Error", kCompatibleBody), kForeign},
        ReplyCase{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", kForeign},
        ReplyCase{"NotJson", httpReply("200 OK", "<html>Lumvex</html>"), kForeign},
        ReplyCase{"EmptyBody", httpReply("200 OK", ""), kForeign},
        ReplyCase{"TruncatedJson", httpReply("200 OK", R"({"app":"Lumvex","version":"1.2.3")"), kForeign},
        ReplyCase{"ArrayHoldingCompatibleObject", httpReply("200 OK", R"([{"app":"Lumvex","version":"1.2.3"}])"),
                  kForeign},
        ReplyCase{"AppInOtherCase", httpReply("200 OK", R"({"app":"lumvex","version":"1.2.3"})"), kForeign},
        ReplyCase{"OtherAppWithVersion", httpReply("200 OK", R"({"app":"Other","version":"1.2.3"})"), kForeign},
        ReplyCase{"AppNotString", httpReply("200 OK", R"({"app":["Lumvex"],"version":"1.2.3"})"), kForeign},
        ReplyCase{"NoApp", httpReply("200 OK", R"({"version":"1.2.3"})"), kForeign},
        ReplyCase{"VersionNumber", httpReply("200 OK", R"({"app":"Lumvex","version":1.2})"), {true, true, ""}},
        ReplyCase{"VersionNull", httpReply("200 OK", R"({"app":"Lumvex","version":null})"), {true, true, ""}},
        ReplyCase{"VersionMissing", httpReply("200 OK", R"({"app":"Lumvex","extra":{"version":"9"}})"),
                  {true, true, ""}},
        ReplyCase{"NonAsciiVersion", httpReply("200 OK", "{\"app\":\"Lumvex\",\"version\":\"1.0-\\u00e9\"}"),
                  {true, true, "1.0-\xC3\xA9"}},
        // HTTP/1.0 ends a body with the close; one cut short of its declared length is not whole.
        ReplyCase{"Http10BodyShorterThanDeclared",
                  "HTTP/1.0 200 OK\r\nContent-Length: 62\r\n\r\n{\"app\":\"Lumvex\",\"version\":\"1.2.3\"}", kForeign},
        ReplyCase{"Http10BodyEndedByClose", "HTTP/1.0 200 OK\r\n\r\n{\"app\":\"Lumvex\",\"version\":\"1.2.3\"}",
                  {true, true, "1.2.3"}},
        // A head that the peer's close ends: someone answered in HTTP and holds the port.
        ReplyCase{"HeadEndedByClose", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", kForeign},
        ReplyCase{"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n", kNothing},
        ReplyCase{"ClosesWithoutReply", "", kNothing}),
    [](const ::testing::TestParamInfo<ReplyCase>& param) { return std::string(param.param.name); });

TEST(Probe, NothingListeningFindsNothingAtOnce) {
  const ClosedPort closed;
  const auto start = Clock::now();
  EXPECT_EQ(probe(closed.port()), kNothing);
  EXPECT_LT(secondsSince(start), 0.7);  // refused, not timed out
}

TEST(Probe, SilentListenerTimesOutAfterTheIdleTimeout) {
  ScriptedServer server([](ScriptedServer&, int, int) { return ScriptedServer::After::Park; });
  const auto start = Clock::now();
  EXPECT_EQ(probe(server.port()), kNothing);
  const double elapsed = secondsSince(start);
  EXPECT_GE(elapsed, 0.95);
  EXPECT_LT(elapsed, 1.8);  // the 1.0 s idle timeout ended it, not the 2.0 s bound
}

TEST(Probe, HeadFollowedByStalledBodyStillCountsAsListening) {
  ScriptedServer server([](ScriptedServer&, int connection, int) {
    if (readRequest(connection)) sendAll(connection, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"app\":");
    return ScriptedServer::After::Park;
  });
  const auto start = Clock::now();
  EXPECT_EQ(probe(server.port()), kForeign);
  EXPECT_LT(secondsSince(start), 1.8);
}

TEST(Probe, SendsAPlainGetForTheInfoPath) {
  ScriptedServer server([](ScriptedServer& self, int connection, int) {
    if (auto request = readRequest(connection)) {
      self.record(*request);
      sendAll(connection, httpReply("200 OK", kCompatibleBody));
    }
    return ScriptedServer::After::Close;
  });
  ASSERT_TRUE(probe(server.port()).lumvex);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, "GET /api/info HTTP/1.1");
  EXPECT_EQ(requests[0].values("Host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  EXPECT_TRUE(requests[0].body.empty());
  // Only the fields the HTTP client sends on its own; none of the shell's.
  for (const auto& [name, value] : requests[0].headers) {
    EXPECT_TRUE(name == "Host" || name == "Accept" || name == "User-Agent" || name == "Connection" ||
                name == "Accept-Encoding")
        << name << ": " << value;
  }
}

// The body keeps trickling in past the 2.0 s bound, each gap well under the idle timeout: the
// probe ends at the bound and hangs up. The head had arrived, so the port counts as taken.
TEST(Probe, BodyStillArrivingAtTheBoundEndsThereAsListening) {
  ScriptedServer server([](ScriptedServer& self, int connection, int index) {
    if (!readRequest(connection)) return ScriptedServer::After::Close;
    if (index > 0) {
      sendAll(connection, httpReply("200 OK", kCompatibleBody));
      return ScriptedServer::After::Close;
    }
    sendAll(connection, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kCompatibleBody.size()) + "\r\n\r\n");
    const auto firstByte = Clock::now();
    size_t sent = 0;
    for (; sent < kCompatibleBody.size(); ++sent) {
      // 3.4 s in all; a closed connection shows up as readable (end of stream) between bytes.
      std::this_thread::sleep_until(firstByte + std::chrono::milliseconds(100 * sent));
      pollfd watch{connection, POLLIN, 0};
      if (::poll(&watch, 1, 0) > 0) break;
      sendAll(connection, kCompatibleBody.substr(sent, 1));
    }
    if (sent < kCompatibleBody.size()) self.markDone();  // the client hung up before the end
    return ScriptedServer::After::Close;
  });

  const auto start = Clock::now();
  EXPECT_EQ(probe(server.port()), kForeign);
  const double elapsed = secondsSince(start);
  EXPECT_GE(elapsed, 1.9);
  EXPECT_LT(elapsed, 2.5);
  EXPECT_TRUE(server.waitUntilDone(5s)) << "the probe kept the connection open past its bound";
  // The server itself is compatible: a fresh probe sees it.
  EXPECT_EQ(probe(server.port()), (ProbeResult{true, true, "1.2.3"}));
}

TEST(Probe, PortsOutsideTheValidRangeFindNothing) {
  // A compatible server on P must not be found through P plus a multiple of 2^16 or 2^32.
  ScriptedServer server(answerWith(httpReply("200 OK", kCompatibleBody)));
  const std::int64_t live = server.port();
  ASSERT_TRUE(probe(live).lumvex);
  for (const std::int64_t port : {std::int64_t{0}, std::int64_t{-1}, -live, live + 65536, live + (std::int64_t{1} << 32),
                                  std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(probe(port), kNothing) << port;
  }
}

// ---------------------------------------------------------------------------------------------
// probe: hostile replies are read within bounds

// Sends `head`, then `piece` over and over until the client hangs up.
ScriptedServer::Script endless(std::string head, std::string piece) {
  return [head = std::move(head), piece = std::move(piece)](ScriptedServer&, int connection, int) {
    if (readRequest(connection) && sendAll(connection, head)) {
      while (sendAll(connection, piece)) {
      }
    }
    return ScriptedServer::After::Close;
  };
}

// Sends `reply` a byte at a time, 100 ms apart, until it is sent or the client hangs up.
ScriptedServer::Script trickle(std::string reply) {
  return [reply = std::move(reply)](ScriptedServer&, int connection, int) {
    if (!readRequest(connection)) return ScriptedServer::After::Close;
    for (const char byte : reply) {
      if (!sendAll(connection, std::string_view(&byte, 1))) break;
      std::this_thread::sleep_for(100ms);
    }
    return ScriptedServer::After::Close;
  };
}

// A compatible info body padded with spaces to exactly `size` bytes.
std::string compatibleBodyOfSize(size_t size) {
  std::string body(kCompatibleBody);
  body.insert(body.size() - 1, size - body.size(), ' ');
  return body;
}

// A compatible reply whose header lines (name, ": ", value, line end) take exactly `size` bytes.
std::string compatibleReplyWithHeaderLines(std::size_t size) {
  const std::string length = "Content-Length: " + std::to_string(kCompatibleBody.size()) + "\r\n";
  const std::string filler = "X-Filler: " + std::string(size - length.size() - 12, 'v') + "\r\n";
  return "HTTP/1.1 200 OK\r\n" + length + filler + "\r\n" + std::string(kCompatibleBody);
}

// A 200 reply carrying `body` in chunks of `chunkSize` bytes.
std::string chunked(const std::string& body, std::size_t chunkSize) {
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += chunkSize) {
    const std::string chunk = body.substr(at, chunkSize);
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    reply += size + chunk + "\r\n";
  }
  return reply + "0\r\n\r\n";
}

const std::string kEndlessJson = std::string(R"({"app":"Lumvex","version":"1.2.3","pad":")") + std::string(4096, 'x');

struct HostileCase {
  const char* name;
  std::function<ScriptedServer::Script()> script;
  ProbeResult expected;
  bool endsEarly;  // the verdict is known long before the idle timeout or the bound
};

void PrintTo(const HostileCase& hostileCase, std::ostream* out) { *out << hostileCase.name; }

class ProbeHostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(ProbeHostileTest, EndsWithinTheBoundWithASaneVerdict) {
  ScriptedServer server(GetParam().script());
  const auto start = Clock::now();
  EXPECT_EQ(probe(server.port()), GetParam().expected);
  const double elapsed = secondsSince(start);
  EXPECT_LT(elapsed, 2.3) << "the 2.0 s bound";
  if (GetParam().endsEarly) {
    EXPECT_LT(elapsed, 0.9) << "reading went on after the verdict was known";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ProbeHostileTest,
    ::testing::Values(
        HostileCase{"EndlessBodyWithoutLength", [] { return endless("HTTP/1.1 200 OK\r\n\r\n" + kEndlessJson, std::string(65536, 'x')); },
                    kForeign, true},
        HostileCase{"EndlessBodyWithHugeLength",
                    [] { return endless("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n" + kEndlessJson, std::string(65536, 'x')); },
                    kForeign, true},
        HostileCase{"EndlessChunks",
                    [] { return endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1000\r\n" + std::string(4096, 'x') + "\r\n"); },
                    kForeign, true},
        HostileCase{"NotFoundWithEndlessBody", [] { return endless("HTTP/1.1 404 Not Found\r\n\r\n", std::string(65536, 'x')); },
                    kForeign, true},
        HostileCase{"CompatibleBodyAtTheLimit", [] { return answerWith(httpReply("200 OK", compatibleBodyOfSize(4096))); },
                    ProbeResult{true, true, "1.2.3"}, true},
        // The chunked reader reads the end of the body into the caller's buffer; a read with room
        // for just one more byte once the limit was reached never completed, for ever.
        HostileCase{"CompatibleChunkedBodyAtTheLimit",
                    [] { return answerWith(chunked(compatibleBodyOfSize(4096), 1000)); },
                    ProbeResult{true, true, "1.2.3"}, true},
        HostileCase{"CompatibleBodyOneByteOverTheLimit", [] { return answerWith(httpReply("200 OK", compatibleBodyOfSize(4097))); },
                    kForeign, true},
        HostileCase{"CompatibleReplyWithHeaderLinesAtTheLimit",
                    [] { return answerWith(compatibleReplyWithHeaderLines(8192)); }, ProbeResult{true, true, "1.2.3"},
                    true},
        HostileCase{"CompatibleReplyWithHeaderLinesOneByteOverTheLimit",
                    [] { return answerWith(compatibleReplyWithHeaderLines(8193)); }, kForeign, true},
        HostileCase{"CompatibleReplyWithAnOversizedHead",
                    [] {
                      return answerWith("HTTP/1.1 200 OK\r\nX-Filler: " + std::string(10000, 'v') + "\r\nContent-Length: " +
                                        std::to_string(kCompatibleBody.size()) + "\r\n\r\n" + std::string(kCompatibleBody));
                    },
                    kForeign, true},
        HostileCase{"EndlessHeaders", [] { return endless("HTTP/1.1 200 OK\r\n", "X-Filler: 0123456789\r\n"); }, kNothing, true},
        HostileCase{"EndlessHeaderLine", [] { return endless("HTTP/1.1 200 OK\r\nX-Filler: ", std::string(65536, 'y')); },
                    kNothing, true},
        HostileCase{"EndlessStatusLine", [] { return endless("HTTP/1.1 200 ", std::string(65536, 'z')); }, kNothing, true},
        HostileCase{"TrickledHead", [] { return trickle(httpReply("200 OK", kCompatibleBody)); }, kNothing, false},
        HostileCase{"ResetMidHead",
                    [] {
                      return [](ScriptedServer&, int connection, int) {
                        if (readRequest(connection)) {
                          sendAll(connection, "HTTP/1.1 200 OK\r\nContent-Le");
                          const linger reset{1, 0};  // close with RST
                          ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                        }
                        return ScriptedServer::After::Close;
                      };
                    },
                    kNothing, true}),
    [](const ::testing::TestParamInfo<HostileCase>& param) { return std::string(param.param.name); });

// A redirect could take the probe to another port (or host): it is a reply like any other.
TEST(Probe, DoesNotFollowRedirects) {
  ScriptedServer compatible(answerWith(httpReply("200 OK", kCompatibleBody)));
  ScriptedServer redirecting(answerWith("HTTP/1.1 302 Found\r\nLocation: " + serverURL(compatible.port(), "/api/info") +
                                        "\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(probe(redirecting.port()), kForeign);
}

// A proxy named in the environment is for other traffic: the loopback is always reached directly.
TEST(Probe, GoesStraightToTheLoopbackWhateverProxyTheEnvironmentNames) {
  ScriptedServer server(answerWith(httpReply("200 OK", kCompatibleBody)));
  const ClosedPort proxy;
  const std::string proxyURL = serverURL(proxy.port(), "");
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) ::setenv(name, proxyURL.c_str(), 1);
  ::unsetenv("no_proxy");
  const ProbeResult found = probe(server.port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) ::unsetenv(name);
  EXPECT_EQ(found, (ProbeResult{true, true, "1.2.3"}));
}

long statusField(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name)) return std::stol(line.substr(std::strlen(name)));
  }
  return -1;
}

// Each probe is over when it returns: no thread of its own keeps reading, and an endless body
// costs no memory beyond the bounded reply.
TEST(Probe, LeavesNoThreadsAndBoundedMemoryBehind) {
  ScriptedServer endlessBody(endless("HTTP/1.1 200 OK\r\n\r\n", std::string(65536, 'x')));
  ScriptedServer trickling(trickle(httpReply("200 OK", kCompatibleBody)));
  probe(endlessBody.port());  // GLib starts its one worker thread for the process on first use
  const long threadsBefore = statusField("Threads:");
  const long rssBefore = statusField("VmRSS:");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(probe(endlessBody.port()), kForeign);
  EXPECT_EQ(probe(trickling.port()), kNothing);
  EXPECT_EQ(statusField("Threads:"), threadsBefore);
  EXPECT_LT(statusField("VmRSS:") - rssBefore, 32 * 1024) << "kB";
}

// ---------------------------------------------------------------------------------------------
// quitServer

TEST(QuitServer, SendsThePostWithTheKeyThenWatchesTheReleaseWithPausesOnlyWhileAnswered) {
  // Answers the quit request and the first three info requests; from the fourth on, it closes
  // each connection without a reply, as a port being released would look to the watch.
  int infoRequests = 0;  // touched only by the server's thread
  ScriptedServer server([&infoRequests](ScriptedServer& self, int connection, int) {
    auto request = readRequest(connection);
    if (!request) return ScriptedServer::After::Close;
    self.record(*request);
    if (request->requestLine.starts_with("POST")) {
      sendAll(connection, httpReply("200 OK", "{}"));
    } else if (++infoRequests <= 3) {
      sendAll(connection, httpReply("200 OK", kCompatibleBody));
    }
    return ScriptedServer::After::Close;
  });

  quitServer(server.port(), std::string(64, 'a'));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 21u);

  const ReceivedRequest& quit = requests[0];
  EXPECT_EQ(quit.requestLine, "POST /api/quit HTTP/1.1");
  EXPECT_EQ(quit.values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(quit.values("X-Lumvex-Quit-Key"), std::vector<std::string>{std::string(64, 'a')});
  EXPECT_TRUE(quit.values("Origin").empty());
  EXPECT_TRUE(quit.values("Sec-Fetch-Site").empty());
  EXPECT_EQ(quit.body, "{}");

  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].requestLine, "GET /api/info HTTP/1.1") << i;
  // A pause follows each of the first three probes (they found the port answering)...
  for (size_t i = 1; i <= 3; ++i) {
    const auto gap = std::chrono::duration<double>(requests[i + 1].arrival - requests[i].arrival).count();
    EXPECT_GE(gap, 0.15) << "after probe " << i;
  }
  // ...and none follows the other 17: together they take less than 16 pauses would.
  const auto rest = std::chrono::duration<double>(requests[20].arrival - requests[4].arrival).count();
  EXPECT_LT(rest, 16 * 0.15 / 2);
}

// Without a key (none made yet, or an unusable file): the request an older server knows.
TEST(QuitServer, WithoutAKeySendsTheSameRequestWithoutTheKeyHeader) {
  ScriptedServer server([](ScriptedServer& self, int connection, int) {
    if (auto request = readRequest(connection)) self.record(*request);
    return ScriptedServer::After::Close;
  });
  quitServer(server.port(), std::nullopt);
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].requestLine, "POST /api/quit HTTP/1.1");
  EXPECT_EQ(requests[0].values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(requests[0].values("X-Lumvex-Quit-Key").empty());
  EXPECT_EQ(requests[0].body, "{}");
}

TEST(QuitServer, ReturnsAtOnceWhenNothingListens) {
  const ClosedPort closed;
  const auto start = Clock::now();
  quitServer(closed.port(), std::nullopt);
  EXPECT_LT(secondsSince(start), 1.5);  // 20 pauses alone would take 3 s
}

TEST(QuitServer, ReturnsAtOnceForPortsOutsideTheValidRange) {
  const auto start = Clock::now();
  quitServer(-8777, std::nullopt);
  quitServer(std::numeric_limits<std::int64_t>::max(), std::nullopt);
  EXPECT_LT(secondsSince(start), 1.5);
}

// ---------------------------------------------------------------------------------------------
// readQuitKey

namespace {

void writeKeyFile(const std::filesystem::path& path, const std::string& content, mode_t mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

}  // namespace

TEST(ReadQuitKey, ReadsOnlyTheUsersOwnRegularFileHoldingAKey) {
  namespace fs = std::filesystem;
  const test::TempDir temp;
  const std::string key(64, 'f');
  const fs::path elsewhere = temp.path() / "elsewhere";
  writeKeyFile(elsewhere, key);
  const struct {
    const char* name;
    std::function<void(const fs::path& file)> make;
    std::optional<std::string> expected;
  } cases[] = {
      {"the server's file", [&](const fs::path& file) { writeKeyFile(file, key + "\n"); }, key},
      {"without a line end", [&](const fs::path& file) { writeKeyFile(file, "0123456789abcdef"); }, "0123456789abcdef"},
      {"no file", [](const fs::path&) {}, std::nullopt},
      {"empty", [](const fs::path& file) { writeKeyFile(file, ""); }, std::nullopt},
      {"a line end only", [](const fs::path& file) { writeKeyFile(file, "\n"); }, std::nullopt},
      // What could break the request's head, or is not what the server writes.
      {"a line end inside", [&](const fs::path& file) { writeKeyFile(file, "ab\r\nOrigin: x"); }, std::nullopt},
      {"upper case and spaces", [](const fs::path& file) { writeKeyFile(file, "AB cd"); }, std::nullopt},
      {"a NUL", [](const fs::path& file) { writeKeyFile(file, std::string("ab\0cd", 5)); }, std::nullopt},
      {"too long", [](const fs::path& file) { writeKeyFile(file, std::string(257, 'a')); }, std::nullopt},
      {"a link to a key", [&](const fs::path& file) { fs::create_symlink(elsewhere, file); }, std::nullopt},
      {"a folder", [](const fs::path& file) { fs::create_directory(file); }, std::nullopt},
      {"a FIFO without a writer", [](const fs::path& file) { ::mkfifo(file.c_str(), 0600); }, std::nullopt},
      {"another user's file",
       [&](const fs::path& file) {
         writeKeyFile(file, key);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         } else {
           fs::remove(file);  // without root, no other user's file can be made: no key either way
         }
       },
       std::nullopt},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dataDir = temp.path() / ("data-" + std::to_string(index++));
    fs::create_directory(dataDir);
    c.make(dataDir / "quit.key");
    EXPECT_EQ(readQuitKey(dataDir), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// The pure parts

TEST(IsSameVersion, ComparesCompatibleServersUnderCanonicalEquivalence) {
  struct Case {
    ProbeResult found;
    std::string appVersion;
    bool same;
  };
  const std::string composed = "1.0-\xC3\xA9";     // e with acute accent, one code point
  const std::string decomposed = "1.0-e\xCC\x81";  // e followed by a combining acute accent
  const Case cases[] = {
      {{true, true, "1.2.3"}, "1.2.3", true},
      {{true, true, "1.2.3"}, "1.2.4", false},
      {{true, true, "1.2"}, "1.2.0", false},
      {{true, true, ""}, "", true},  // a server without a version matches an empty own version
      {{true, true, ""}, "1.0.0", false},
      {{true, true, "1.0.0"}, "", false},
      {{true, false, ""}, "", false},  // a foreign server is never the same version
      {{false, false, ""}, "", false},
      {{true, true, decomposed}, composed, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSameVersion(c.found, c.appVersion), c.same) << c.found.version << " vs " << c.appVersion;
  }
}

}  // namespace
}  // namespace lumvex
