#include "supervision/ServerLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <glib.h>

namespace lumvex {

namespace {

constexpr mode_t kNewLogMode = 0600;  // the server's output may hold private data: owner only

// Creates a missing log with exactly kNewLogMode and returns it open for appending; an invalid
// descriptor when a file already stands there or it cannot be created.
UniqueFd createLog(const std::filesystem::path& log) {
  UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_CREAT | O_EXCL, kNewLogMode));
  // The umask may have narrowed the mode given to open(); set it as intended.
  if (fd) ::fchmod(fd.get(), kNewLogMode);
  return fd;
}

// Opens an existing log for appending, but only a regular file reached without a symbolic link:
// a FIFO would block the open (and later the server's writes) until someone reads it, and a link
// could point the server's output anywhere, a device or another user's file included.
UniqueFd openExistingLog(const std::filesystem::path& log) {
  UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return {};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  // The server writes with ordinary blocking writes.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  return fd;
}

// A regular file (not followed through a link) larger than the rotation threshold.
bool needsRotation(const std::filesystem::path& log) {
  struct stat info {};
  return ::lstat(log.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         info.st_size > static_cast<off_t>(serverlog::kRotateAbove);
}

}  // namespace

UniqueFd logHandle(const std::filesystem::path& dataDir) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::create_directories(dataDir, ignored);

  const fs::path log = dataDir / serverlog::kLogName;
  // Only a real log is rotated; renames and removals act on names, never through a link.
  if (needsRotation(log)) {
    const fs::path previous = dataDir / serverlog::kPreviousLogName;
    fs::remove(previous, ignored);
    fs::rename(log, previous, ignored);
  }

  // O_EXCL: an existing log (or anything else at that path, a dangling link included) is never
  // created over or re-moded.
  UniqueFd fd = createLog(log);
  if (!fd) fd = openExistingLog(log);
  if (!fd) {
    g_debug("server log %s: not a regular file or cannot be opened; the server runs without a log", log.c_str());
    return {};
  }
  // O_APPEND puts every write at the end; seek there too, so the handle starts where output goes.
  ::lseek(fd.get(), 0, SEEK_END);
  return fd;
}

}  // namespace lumvex
