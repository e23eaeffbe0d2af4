// The probe's reading of a reply, through the real probe over loopback: a server thread in this
// process answers its GET /api/info with the input's bytes and closes.
//  - Raw replies: "listening" only when the bytes start with a status line and hold a whole
//    response head (up to its blank line, or the close that ends it); "ours" (lumvex) only
//    with status 200 as well.
//  - Replies built from the input (status line, framing, head size, and a JSON body whose "app"
//    and "version" members take fuzzed kinds and texts): the verdict is exactly the expected one,
//    "ours" only when "app" is the JSON string "Lumvex", the version only from a JSON string.
//  - Every probe ends within its 2.0 s bound (with slack for a loaded machine): the work it does
//    is bounded whatever the reply.

#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "FuzzSupport.hpp"
#include "common/UniqueFd.hpp"
#include "supervision/ControlRequests.hpp"

namespace {

using lumvex::ProbeResult;
using lumvex::UniqueFd;
using lumvex::fuzz::fail;
using lumvex::fuzz::jsonStringLiteral;
using lumvex::fuzz::printable;
using lumvex::fuzz::require;
using Clock = std::chrono::steady_clock;

constexpr double kBoundSlack = 1.0;  // seconds past the 2.0 s bound, for a loaded machine

// Waits for `events` on `fd`, at most `milliseconds`.
bool ready(int fd, short events, int milliseconds) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, milliseconds) > 0;
}

// Serves every connection with the current reply: reads the request head, sends the reply,
// ends its side and waits for the probe to close. One connection at a time, so that once the
// probe has returned and `idle` is taken, its connection is done with.
class ReplyServer {
 public:
  ReplyServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0) {
      fail("the reply server cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();  // lives as long as the fuzzing process
  }

  [[nodiscard]] std::int64_t port() const { return port_; }

  void setReply(std::string reply) {
    const std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }

  // Returns once no connection is being served.
  void waitIdle() { const std::lock_guard lock(mutex_); }

 private:
  void serve() {
    for (;;) {
      if (!ready(listener_.get(), POLLIN, 1000)) continue;
      const UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection) continue;
      const std::lock_guard lock(mutex_);
      answer(connection.get());
    }
  }

  void answer(int fd) const {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      if (!ready(fd, POLLIN, 3000)) return;
      const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
      if (count <= 0) return;
      request.append(buffer, static_cast<std::size_t>(count));
    }
    std::string_view rest = reply_;
    while (!rest.empty()) {
      if (!ready(fd, POLLOUT, 3000)) break;
      const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(fd, SHUT_WR);
    while (ready(fd, POLLIN, 3000) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }

  UniqueFd listener_;
  std::int64_t port_ = 0;
  std::mutex mutex_;
  std::string reply_;
};

ReplyServer& server() {
  static ReplyServer* const instance = [] {
    static ReplyServer created;
    return &created;
  }();
  return *instance;
}

ProbeResult probeWith(const std::string& reply, const std::string& detail) {
  server().setReply(reply);
  const auto start = Clock::now();
  const ProbeResult result = lumvex::probe(server().port());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  server().waitIdle();
  require(seconds <= lumvex::control::kCompletionWait.count() + kBoundSlack, "the probe ends within its bound",
          detail + ": " + std::to_string(seconds) + " s");
  return result;
}

std::string describe(const ProbeResult& result) {
  return "{listening " + std::to_string(result.listening) + ", lumvex " + std::to_string(result.lumvex) +
         ", version " + printable(result.version) + "}";
}

// --- Raw replies

// The status code of a reply that starts with an HTTP status line and holds a whole head
// ("HTTP/" or "ICY", the line, then header lines up to an empty one). The server here closes
// the connection after the reply, and a head that the peer's close ends counts as whole: the
// probe, like browsers, reads it as a head, and the port is taken by whoever sent it.
std::optional<int> completeHeadStatus(std::string_view reply) {
  // Line ends before the status line are skipped, as libsoup and other HTTP readers do.
  reply.remove_prefix(std::min(reply.find_first_not_of("\r\n"), reply.size()));
  const auto lineEnd = reply.find('\n');
  if (lineEnd == std::string_view::npos) return std::nullopt;
  const std::string_view statusLine = reply.substr(0, lineEnd);
  if (!statusLine.starts_with("HTTP/") && !statusLine.starts_with("ICY")) return std::nullopt;
  const auto space = statusLine.find(' ');
  if (space == std::string_view::npos || space + 4 > statusLine.size()) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (statusLine[i] < '0' || statusLine[i] > '9') return 0;
    status = status * 10 + (statusLine[i] - '0');
  }
  return status;
}

void checkRaw(const std::string& reply) {
  const std::string detail = "reply " + printable(reply);
  const ProbeResult result = probeWith(reply, detail);
  const auto status = completeHeadStatus(reply);
  if (result.listening) require(status.has_value(), "listening only with a status line and a whole head", detail);
  if (result.lumvex) require(status == 200, "a Lumvex server only with status 200", detail);
  if (!result.lumvex) require(result.version.empty(), "a version only from a Lumvex server", detail);
}

// --- Built replies

struct Member {
  std::string json;                  // the member's value as sent; empty: no member
  std::optional<std::string> text;   // its text when it is a JSON string
  bool utf8 = true;                  // false: a string of invalid UTF-8, which no JSON may hold
};

Member member(FuzzedDataProvider& input, const char* usual) {
  switch (input.ConsumeIntegralInRange<int>(0, 6)) {
    case 0: return {};
    case 1: return {jsonStringLiteral(usual, input), std::string(usual)};
    case 2: {
      const std::string text = input.ConsumeRandomLengthString(64);
      return {jsonStringLiteral(text, input), text, lumvex::fuzz::isUtf8(text)};
    }
    case 3: return {std::to_string(input.ConsumeIntegral<int16_t>()), std::nullopt};
    case 4: return {"[" + jsonStringLiteral(usual, input) + "]", std::nullopt};
    case 5: return {"{\"app\":" + jsonStringLiteral(usual, input) + "}", std::nullopt};
    default: return {"null", std::nullopt};
  }
}

void checkBuilt(FuzzedDataProvider& input) {
  static constexpr const char* kStatusLines[] = {"HTTP/1.1 200 OK", "HTTP/1.0 200 OK", "HTTP/1.1 200",
                                                 "HTTP/1.1 404 Not Found", "HTTP/1.1 500 Internal Server Error",
                                                 "HTTP/1.1 301 Moved Permanently\r\nLocation: /api/info"};
  const int statusChoice = input.ConsumeIntegralInRange<int>(0, 5);
  const int status = statusChoice < 3 ? 200 : statusChoice == 3 ? 404 : statusChoice == 4 ? 500 : 301;

  const Member app = member(input, "Lumvex");
  const Member version = member(input, "1.0.0");
  std::string body = "{";
  const auto add = [&](const char* name, const Member& value) {
    if (value.json.empty()) return;
    if (body.size() > 1) body += ",";
    body += std::string("\"") + name + "\":" + value.json;
  };
  if (input.ConsumeBool()) add("version", version), add("app", app);
  else add("app", app), add("version", version);
  body += "}";
  const std::size_t padding = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::size_t>(0, 5000) : 0;
  body.insert(1, padding, ' ');  // a bigger body, still the same JSON value

  // 0: exact length, 1: until the connection ends, 2: chunked, 3: a length beyond what is sent.
  const int framing = input.ConsumeIntegralInRange<int>(0, 3);
  const std::size_t extraHeader = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::size_t>(0, 10000) : 0;
  std::string reply = std::string(kStatusLines[statusChoice]) + "\r\nContent-Type: application/json\r\n";
  if (extraHeader > 0) reply += "X-Padding: " + std::string(extraHeader, 'p') + "\r\n";
  if (framing == 0) reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (framing == 1) reply += "Connection: close\r\n\r\n" + body;
  if (framing == 2) {
    reply += "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t size = std::min<std::size_t>(body.size() - at, 1 + input.ConsumeIntegralInRange<std::size_t>(0, 300));
      char length[20];
      std::snprintf(length, sizeof length, "%zx\r\n", size);
      reply += length + body.substr(at, size) + "\r\n";
      at += size;
    }
    reply += "0\r\n\r\n";
  }
  if (framing == 3) reply += "Content-Length: " + std::to_string(body.size() + 10) + "\r\n\r\n" + body;

  // The probe measures a head by its header lines (name, ": ", value and line end): here, all
  // between the status line and the empty line.
  const std::size_t statusLineEnd = reply.find("\r\n") + 2;
  const std::size_t headerLines = reply.find("\r\n\r\n") + 2 - statusLineEnd;
  const bool bodyArrives = framing != 3;
  const bool wholeJson = app.utf8 && version.utf8;
  ProbeResult expected;
  expected.listening = true;
  expected.lumvex = status == 200 && headerLines <= lumvex::control::kHeadLimit && bodyArrives &&
                    body.size() <= lumvex::control::kBodyLimit && wholeJson && app.text == "Lumvex";
  if (expected.lumvex && version.text) expected.version = *version.text;

  const std::string detail = "reply " + printable(reply.substr(0, 600)) + (reply.size() > 600 ? "..." : "") +
                             " (header lines " + std::to_string(headerLines) + " bytes, body " + std::to_string(body.size()) +
                             " bytes, framing " + std::to_string(framing) + ")";
  const ProbeResult result = probeWith(reply, detail);
  require(result == expected, "the verdict on a built reply is the expected one",
          detail + ": got " + describe(result) + ", expected " + describe(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool()) {
    checkRaw(input.ConsumeRemainingBytesAsString());
  } else {
    checkBuilt(input);
  }
  return 0;
}
