#include "supervision/ServerLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace lumvex {

namespace {

constexpr mode_t kNewLogMode = 0600;  // the server's output may hold private data: owner only

// Creates a missing log with exactly mode 0600 and returns it open for appending; an invalid
// descriptor when a file already stands there or it cannot be created.
UniqueFd createLog(const std::filesystem::path& log) {
  UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_CREAT | O_EXCL, kNewLogMode));
  // The umask may have narrowed the mode given to open(); set it as intended.
  if (fd) ::fchmod(fd.get(), kNewLogMode);
  return fd;
}

}  // namespace

UniqueFd logHandle(const std::filesystem::path& dataDir) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::create_directories(dataDir, ignored);

  const fs::path log = dataDir / serverlog::kLogName;
  std::error_code sizeError;
  const std::uintmax_t size = fs::file_size(log, sizeError);
  if (!sizeError && size > static_cast<std::uintmax_t>(serverlog::kRotateAbove)) {
    const fs::path previous = dataDir / serverlog::kPreviousLogName;
    fs::remove(previous, ignored);
    fs::rename(log, previous, ignored);
  }

  // O_EXCL: an existing log (or anything else at that path) is never created over or re-moded.
  UniqueFd fd = createLog(log);
  if (!fd) fd.reset(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return {};
  // O_APPEND puts every write at the end; seek there too, so the handle starts where output goes.
  ::lseek(fd.get(), 0, SEEK_END);
  return fd;
}

}  // namespace lumvex
