#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.hpp"

#include "supervision/ServerLog.hpp"

namespace fs = std::filesystem;
using lumvex::logHandle;
using lumvex::UniqueFd;
using namespace std::chrono_literals;

namespace {

using lumvex::test::TempDir;

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t previous_;
};

mode_t permissionsOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return static_cast<mode_t>(-1);
  return info.st_mode & 07777;
}

void writeFile(const fs::path& path, const std::string& content, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeTo(const UniqueFd& fd, const std::string& text) {
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

off_t offsetOf(const UniqueFd& fd) { return ::lseek(fd.get(), 0, SEEK_CUR); }

}  // namespace

struct FirstLaunchCase {
  mode_t umask;
  bool folderExists;  // a restrictive umask would make a fresh folder unusable for non-root users
};

class ServerLogFirstLaunch : public ::testing::TestWithParam<FirstLaunchCase> {};

TEST_P(ServerLogFirstLaunch, CreatesFolderAndEmptyOwnerOnlyLogAtOffsetZero) {
  TempDir temp;
  const fs::path dataDir = temp.path() / "deeper" / "still deeper" / "data";
  if (GetParam().folderExists) fs::create_directories(dataDir);

  UniqueFd fd;
  {
    UmaskScope mask(GetParam().umask);
    fd = logHandle(dataDir);
  }
  ASSERT_TRUE(fd.valid());
  const fs::path log = dataDir / "server.log";
  EXPECT_TRUE(fs::is_directory(dataDir));
  // Nobody else may list a folder that the log makes; an existing one is left as it is.
  if (!GetParam().folderExists) {
    EXPECT_EQ(permissionsOf(dataDir), 0700u);
  }
  EXPECT_TRUE(fs::is_regular_file(log));
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_EQ(permissionsOf(log), 0600u);
  EXPECT_FALSE(fs::exists(dataDir / "server.log.1"));
  EXPECT_EQ(offsetOf(fd), 0);

  const int statusFlags = ::fcntl(fd.get(), F_GETFL);
  EXPECT_EQ(statusFlags & O_ACCMODE, O_WRONLY);
  EXPECT_TRUE(statusFlags & O_APPEND);
  EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);

  writeTo(fd, "hello");
  EXPECT_EQ(readFile(log), "hello");
}

INSTANTIATE_TEST_SUITE_P(Umasks, ServerLogFirstLaunch,
                         ::testing::Values(FirstLaunchCase{0, false}, FirstLaunchCase{077, false},
                                           FirstLaunchCase{0277, true}));

TEST(ServerLog, LogOfExactlyThresholdIsAppendedToNotRotated) {
  TempDir temp;
  const fs::path log = temp.path() / "server.log";
  const std::string old(1'000'000, 'x');
  writeFile(log, old, 0600);

  const UniqueFd fd = logHandle(temp.path());
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(offsetOf(fd), 1'000'000);
  EXPECT_FALSE(fs::exists(temp.path() / "server.log.1"));

  writeTo(fd, "new output");
  EXPECT_EQ(readFile(log), old + "new output");
}

TEST(ServerLog, LogPastThresholdReplacesPreviousGenerationAndStartsAfresh) {
  TempDir temp;
  const fs::path log = temp.path() / "server.log";
  const fs::path previous = temp.path() / "server.log.1";
  const std::string old = std::string(1'000'000, 'x') + "!";
  writeFile(log, old, 0640);
  writeFile(previous, "the generation before", 0600);

  const UniqueFd fd = logHandle(temp.path());
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(readFile(previous), old);
  EXPECT_EQ(permissionsOf(previous), 0640u);  // the moved log keeps its own mode
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_EQ(permissionsOf(log), 0600u);
  EXPECT_EQ(offsetOf(fd), 0);

  writeTo(fd, "fresh");
  EXPECT_EQ(readFile(log), "fresh");
}

// A rotation that cannot be done leaves the log bounded all the same: it is emptied.
TEST(ServerLog, FailedRotationEmptiesTheOversizedLog) {
  TempDir temp;
  const fs::path log = temp.path() / "server.log";
  writeFile(log, std::string(1'000'001, 'x'), 0600);
  // A non-empty folder named server.log.1 can be neither deleted nor replaced by the log.
  fs::create_directories(temp.path() / "server.log.1" / "occupied");

  const UniqueFd fd = logHandle(temp.path());
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(offsetOf(fd), 0);
  writeTo(fd, "more");
  EXPECT_EQ(readFile(log), "more");
  EXPECT_TRUE(fs::is_directory(temp.path() / "server.log.1" / "occupied"));
}

// The case above as it comes in a shared folder (sticky, writable by all): another user's
// server.log.1 is there first, and the user (here nobody, in a child process) may neither remove
// nor replace it.
TEST(ServerLog, AnotherUsersPreviousLogInASharedFolderLeavesTheLogBoundedAndIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir temp;
  const fs::path shared = temp.path() / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  writeFile(shared / "server.log.1", "root's own", 0644);
  writeFile(shared / "server.log", std::string(1'000'001, 'x'), 0600);
  ASSERT_EQ(::chown((shared / "server.log").c_str(), 65534, 65534), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const UniqueFd fd = logHandle(shared);
    if (!fd) ::_exit(11);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || info.st_size != 0) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no uid change, 11: no log, 12: the log was not emptied";
  EXPECT_EQ(readFile(shared / "server.log.1"), "root's own");
  EXPECT_EQ(fs::file_size(shared / "server.log"), 0u);
}

// Only the user's own log with no other name is written: another user's file (made first in a
// shared folder) or a second name of some file could hand the server's output to someone else.
TEST(ServerLog, NoHandleForALogThatIsNotTheUsersOwnOrHasAnotherName) {
  TempDir temp;
  const fs::path target = temp.path() / "elsewhere";
  const std::string big(1'000'001, 't');
  writeFile(target, big, 0600);
  struct Case {
    const char* name;
    std::function<void(const fs::path& log)> make;
  };
  std::vector<Case> cases = {
      {"a second name of a file", [&](const fs::path& log) { fs::create_hard_link(target, log); }},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's file, writable by all", [&](const fs::path& log) {
                       writeFile(log, big, 0666);
                       ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
                     }});
  }
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dataDir = temp.path() / ("data-" + std::to_string(index++));
    fs::create_directory(dataDir);
    const fs::path log = dataDir / "server.log";
    c.make(log);
    EXPECT_FALSE(logHandle(dataDir).valid());
    EXPECT_EQ(readFile(log), big);
    EXPECT_FALSE(fs::exists(dataDir / "server.log.1"));
  }
  EXPECT_EQ(readFile(target), big);
}

TEST(ServerLog, ExistingLogKeepsWiderPermissionsAndIsAppendedTo) {
  TempDir temp;
  const fs::path log = temp.path() / "server.log";
  writeFile(log, "earlier run\n", 0644);

  const UniqueFd fd = logHandle(temp.path());
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(permissionsOf(log), 0644u);
  EXPECT_EQ(offsetOf(fd), 12);
  writeTo(fd, "this run\n");
  EXPECT_EQ(readFile(log), "earlier run\nthis run\n");
}

TEST(ServerLog, HandlesOfSuccessiveLaunchesNeverOverwriteEachOther) {
  TempDir temp;
  const UniqueFd first = logHandle(temp.path());
  const UniqueFd second = logHandle(temp.path());
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(second.valid());
  ASSERT_NE(first.get(), second.get());

  writeTo(first, "AAA");
  writeTo(second, "BBB");
  ::lseek(first.get(), 0, SEEK_SET);  // even a handle moved back writes at the end
  writeTo(first, "CCC");
  EXPECT_EQ(readFile(temp.path() / "server.log"), "AAABBBCCC");
}

TEST(ServerLog, NoHandleWhenTheDataFolderCannotBeCreated) {
  TempDir temp;
  const fs::path plainFile = temp.path() / "data";
  writeFile(plainFile, "not a folder", 0600);

  for (const fs::path& dataDir : {plainFile, plainFile / "below"}) {
    SCOPED_TRACE(dataDir);
    EXPECT_FALSE(logHandle(dataDir).valid());
  }
  EXPECT_EQ(readFile(plainFile), "not a folder");
}

// Anything but a regular file at server.log: the server then runs without a log, at once. A
// FIFO without a reader would block a plain open forever; links are never followed, so their
// targets are never written to, created or rotated.
TEST(ServerLog, NoHandleForAnythingButARegularFile) {
  TempDir temp;
  const fs::path target = temp.path() / "elsewhere";
  const std::string big(1'000'001, 't');
  writeFile(target, big, 0600);

  const struct {
    const char* name;
    std::function<void(const fs::path& log)> make;
  } cases[] = {
      {"fifo", [](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"link to a large regular file", [&](const fs::path& log) { fs::create_symlink(target, log); }},
      {"dangling link", [&](const fs::path& log) { fs::create_symlink(temp.path() / "missing", log); }},
      {"link to a fifo",
       [&](const fs::path& log) {
         ASSERT_EQ(::mkfifo((temp.path() / "fifo-target").c_str(), 0600), 0);
         fs::create_symlink(temp.path() / "fifo-target", log);
       }},
      {"folder", [](const fs::path& log) { fs::create_directory(log); }},
      {"link to a device", [](const fs::path& log) { fs::create_symlink("/dev/null", log); }},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dataDir = temp.path() / ("data-" + std::to_string(index++));
    fs::create_directory(dataDir);
    const fs::path log = dataDir / "server.log";
    c.make(log);
    const fs::file_type before = fs::symlink_status(log).type();

    // A blocked open shows up as a call that does not return: it gets 5 s, then a reader of
    // the FIFO releases it and the case fails.
    auto opened = std::async(std::launch::async, [&] { return logHandle(dataDir); });
    if (opened.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "logHandle blocked";
      UniqueFd reader(::open(log.c_str(), O_RDONLY | O_NONBLOCK));
      opened.wait();
      continue;
    }
    EXPECT_FALSE(opened.get().valid());
    EXPECT_EQ(fs::symlink_status(log).type(), before) << "the path was replaced or moved";
    EXPECT_FALSE(fs::exists(dataDir / "server.log.1"));
    EXPECT_FALSE(fs::exists(temp.path() / "missing"));
  }
  EXPECT_EQ(readFile(target), big);
}

// The log is used with ordinary blocking writes, although it is opened without blocking.
TEST(ServerLog, ExistingLogIsHandedOverInBlockingMode) {
  TempDir temp;
  writeFile(temp.path() / "server.log", "earlier\n", 0600);
  const UniqueFd fd = logHandle(temp.path());
  ASSERT_TRUE(fd.valid());
  EXPECT_FALSE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
}
