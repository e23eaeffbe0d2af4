// readAppVersion on Info.json: it never throws, and a version comes only from a top-level
// "CFBundleShortVersionString" whose value is a JSON string. Three forms of input:
//  - raw file bytes: a version it reads must be the member's string as json-glib (a parser of its
//    own) reads the same file;
//  - a well-formed file built around fuzzed text as that string (escapes, other members and
//    spacing fuzzed too): the version is exactly that text, or nothing when it is not UTF-8;
//  - a well-formed file whose member holds anything but a string: no version.

#include <fuzzer/FuzzedDataProvider.h>
#include <json-glib/json-glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "FuzzSupport.hpp"
#include "common/GPtr.hpp"
#include "shell/Config.hpp"

namespace {

using lumvex::fuzz::fail;
using lumvex::fuzz::jsonStringLiteral;
using lumvex::fuzz::printable;
using lumvex::fuzz::require;

constexpr const char* kKey = "CFBundleShortVersionString";

// The file the code under test reads: in memory, rewritten for every input.
class InfoFile {
 public:
  InfoFile() : fd_(memfd_create("Info.json", MFD_CLOEXEC)) {
    if (fd_ < 0) fail("memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& write(std::string_view contents) {
    if (ftruncate(fd_, 0) != 0) fail("ftruncate");
    if (pwrite(fd_, contents.data(), contents.size(), 0) != static_cast<ssize_t>(contents.size())) fail("pwrite");
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

std::string readVersion(std::string_view contents) {
  static InfoFile file;
  try {
    return lumvex::readAppVersion(file.write(contents));
  } catch (const std::exception& error) {
    fail("readAppVersion throws", error.what());
  } catch (...) {
    fail("readAppVersion throws");
  }
}

// What json-glib finds as the member's string; nothing when the file is not a JSON object with
// a string there.
std::optional<std::string> jsonGlibVersion(std::string_view contents) {
  const lumvex::GObjectPtr<JsonParser> parser(json_parser_new());
  if (!json_parser_load_from_data(parser.get(), contents.data(), static_cast<gssize>(contents.size()), nullptr)) {
    return std::nullopt;
  }
  JsonNode* root = json_parser_get_root(parser.get());
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) return std::nullopt;
  JsonNode* member = json_object_get_member(json_node_get_object(root), kKey);
  if (!member || !JSON_NODE_HOLDS_VALUE(member) || json_node_get_value_type(member) != G_TYPE_STRING) {
    return std::nullopt;
  }
  return std::string(json_node_get_string(member));
}

std::string spacing(FuzzedDataProvider& choices) {
  static constexpr const char* kSpaces[] = {"", " ", "\n", "\t", "\r\n  "};
  return kSpaces[choices.ConsumeIntegralInRange<int>(0, 4)];
}

// A value that is not a string, possibly with the key inside it.
std::string otherValue(FuzzedDataProvider& choices) {
  switch (choices.ConsumeIntegralInRange<int>(0, 6)) {
    case 0: return "null";
    case 1: return choices.ConsumeBool() ? "true" : "false";
    case 2: return std::to_string(choices.ConsumeIntegral<int64_t>());
    case 3: return std::to_string(choices.ConsumeFloatingPoint<double>()) + "e" + std::to_string(choices.ConsumeIntegral<int8_t>());
    case 4: return "[" + jsonStringLiteral(choices.ConsumeRandomLengthString(64), choices) + "]";
    case 5: return std::string("{\"") + kKey + "\":" + jsonStringLiteral(choices.ConsumeRandomLengthString(64), choices) + "}";
    default: return "{}";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const int form = input.ConsumeIntegralInRange<int>(0, 2);

  if (form == 0) {
    const std::string contents = input.ConsumeRemainingBytesAsString();
    const std::string version = readVersion(contents);
    // json-glib keeps strings as C strings and refuses one that holds U+0000.
    if (version.empty() || version.find('\0') != std::string::npos) return 0;
    // The JSON reader under test ends its input at a NUL byte; json-glib reads the same text.
    const std::string_view read = std::string_view(contents).substr(0, contents.find('\0'));
    const auto independent = jsonGlibVersion(read);
    require(independent && *independent == version, "a version is the member's string as another parser reads it",
            printable(contents) + " -> " + printable(version) + ", json-glib: " + (independent ? printable(*independent) : "none"));
    return 0;
  }

  const std::string before = input.ConsumeBool() ? "\"CFBundleName\":\"Lumvex\"," : "";
  const std::string after = input.ConsumeBool() ? ",\"CFBundleIdentifier\":\"org.lumvex.Lumvex\"" : "";
  if (form == 1) {
    const std::string text = input.ConsumeRandomLengthString(512);
    const std::string contents = spacing(input) + "{" + before + spacing(input) + "\"" + kKey + "\"" + spacing(input) +
                                 ":" + spacing(input) + jsonStringLiteral(text, input) + after + "}" + spacing(input);
    const std::string version = readVersion(contents);
    if (lumvex::fuzz::isUtf8(text)) {
      require(version == text, "the member's string is the version", printable(contents) + " -> " + printable(version));
    } else {
      require(version.empty(), "a file that is not UTF-8 has no version", printable(contents) + " -> " + printable(version));
    }
    return 0;
  }

  const std::string contents = "{" + before + "\"" + kKey + "\":" + spacing(input) + otherValue(input) + after + "}";
  const std::string version = readVersion(contents);
  require(version.empty(), "a member that is not a string gives no version", printable(contents) + " -> " + printable(version));
  return 0;
}
