#include "supervision/ServerLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <glib.h>

namespace lumvex {

namespace {

constexpr mode_t kNewLogMode = 0600;  // the server's output may hold private data: owner only
constexpr mode_t kDataDirMode = 0700;  // nobody else may list the folder or reach its files

// Creates the data folder when it is missing: its parents as usual, the folder itself with
// exactly kDataDirMode, whatever the umask. An existing folder is left as it is.
void makeDataDir(const std::filesystem::path& dataDir) {
  std::error_code ignored;
  const std::filesystem::path parent = dataDir.parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
  if (::mkdir(dataDir.c_str(), kDataDirMode) == 0) ::chmod(dataDir.c_str(), kDataDirMode);
}

// Creates a missing log with exactly kNewLogMode and returns it open for appending; an invalid
// descriptor when a file already stands there or it cannot be created.
UniqueFd createLog(const std::filesystem::path& log) {
  UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_CREAT | O_EXCL, kNewLogMode));
  // The umask may have narrowed the mode given to open(); set it as intended.
  if (fd) ::fchmod(fd.get(), kNewLogMode);
  return fd;
}

// Opens an existing log for appending, but only the user's own regular file with no other name,
// reached without a symbolic link: a FIFO would block the open (and later the server's writes)
// until someone reads it, a link or a second name could point the server's output anywhere, a
// device or another user's file included, and a file that another user made first (in a shared
// folder) is one that user can read, change or cut.
UniqueFd openExistingLog(const std::filesystem::path& log) {
  UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return {};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) {
    return {};
  }
  // The server writes with ordinary blocking writes.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  return fd;
}

bool tooLarge(const UniqueFd& fd) {
  struct stat info {};
  return ::fstat(fd.get(), &info) == 0 && info.st_size > static_cast<off_t>(serverlog::kRotateAbove);
}

}  // namespace

UniqueFd logHandle(const std::filesystem::path& dataDir) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  makeDataDir(dataDir);

  const fs::path log = dataDir / serverlog::kLogName;
  // O_EXCL: an existing log (or anything else at that path, a dangling link included) is never
  // created over or re-moded.
  UniqueFd fd = createLog(log);
  if (!fd) fd = openExistingLog(log);
  if (!fd) {
    g_debug("server log %s: not the user's own regular file or cannot be opened; the server runs without a log",
            log.c_str());
    return {};
  }
  // Only the user's own log, opened above, is rotated; renames and removals act on names, never
  // through a link.
  if (tooLarge(fd)) {
    const fs::path previous = dataDir / serverlog::kPreviousLogName;
    fs::remove(previous, ignored);
    std::error_code renamed;
    fs::rename(log, previous, renamed);
    if (!renamed) {
      fd = createLog(log);
    } else {
      // Something in the way that cannot be moved (another user's server.log.1 in a shared
      // folder, a folder of that name): the log is emptied instead, so that it stays bounded.
      g_debug("server log %s: cannot be moved aside (%s); emptied instead", log.c_str(), renamed.message().c_str());
      if (::ftruncate(fd.get(), 0) != 0) return {};
    }
    if (!fd) return {};
  }
  // O_APPEND puts every write at the end; seek there too, so the handle starts where output goes.
  ::lseek(fd.get(), 0, SEEK_END);
  return fd;
}

}  // namespace lumvex
