// The file watch: a ticket holds while nothing touches its file and ends with
// any change that could make the path read differently (the file written,
// replaced or removed; its directory or one above it moved); paths whose
// changes would not be reported get no ticket at all.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "GrV/FileWatch.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

class FileWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    // Without the kernel's notices the watch gives no tickets: nothing to test.
    int probe = ::inotify_init1(IN_CLOEXEC);
    if (probe < 0) GTEST_SKIP() << "no inotify here";
    ::close(probe);
    std::string pattern = (fs::temp_directory_path() / "zv-watch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The real name: the temporary directory itself may be reached through a link.
    root = fs::canonical(pattern);
    fs::create_directories(root / "a" / "state");
  }
  void TearDown() override {
    if (!root.empty()) fs::remove_all(root);
  }

  fs::path file(const std::string& name) const { return root / "a" / "state" / name; }
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  fs::path root;
  FileWatch watch;
};

TEST_F(FileWatchTest, ATicketHoldsWhileNothingTouchesTheFile) {
  write(file("char.state"), "one");
  FileWatch::Ticket ticket = watch.ticket(file("char.state"));
  ASSERT_NE(ticket, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(watch.unchanged(file("char.state"), ticket));
  // Reading the file and changing other files of the directory leave it alone.
  std::ifstream(file("char.state")).get();
  write(file("other.state"), "x");
  fs::rename(file("other.state"), file("moved.state"));
  EXPECT_TRUE(watch.unchanged(file("char.state"), ticket));
  EXPECT_FALSE(watch.unchanged(file("other.state"), ticket)) << "a ticket is for its own path";
}

TEST_F(FileWatchTest, EveryWayOfChangingThePathEndsItsTicket) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  };
  const fs::path state = root / "a" / "state";
  const Case cases[] = {
      {"written in place", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"cut to nothing", [](const fs::path& p) { fs::resize_file(p, 0); }},
      {"its times set", [](const fs::path& p) { fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1)); }},
      {"its mode changed", [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write); }},
      {"replaced through a rename", [&](const fs::path& p) {
         write(state / "new.tmp", "other");
         fs::rename(state / "new.tmp", p);
       }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
      {"renamed away", [&](const fs::path& p) { fs::rename(p, state / "elsewhere"); }},
      {"its directory moved and another put in its place", [&](const fs::path& p) {
         fs::rename(state, root / "a" / "old-state");
         fs::create_directories(state);
         write(p, "other");
       }},
      {"a directory above moved and another put in its place", [&](const fs::path& p) {
         fs::rename(root / "a", root / "old-a");
         fs::create_directories(state);
         write(p, "other");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = file("day-" + std::to_string(++n) + ".state");
    write(path, "one");
    FileWatch::Ticket ticket = watch.ticket(path);
    ASSERT_NE(ticket, 0u);
    ASSERT_TRUE(watch.unchanged(path, ticket));
    c.change(path);
    EXPECT_FALSE(watch.unchanged(path, ticket));
    // The watch is whole again for the next ticket.
    write(path, "again");
    FileWatch::Ticket next = watch.ticket(path);
    ASSERT_NE(next, 0u);
    EXPECT_TRUE(watch.unchanged(path, next));
    write(path, "changed");
    EXPECT_FALSE(watch.unchanged(path, next));
  }
}

TEST_F(FileWatchTest, PathsWhoseChangesWouldGoUnreportedGetNoTicket) {
  write(file("plain.state"), "x");
  write(root / "target", "x");
  fs::create_symlink(root / "target", file("link.state"));
  write(file("linked.state"), "x");
  fs::create_hard_link(file("linked.state"), root / "second-name");
  fs::create_directory_symlink(root / "a", root / "via-link");
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"a relative path", "a/state/plain.state"},
      {"a file that does not exist", file("missing.state").string()},
      {"a symbolic link", file("link.state").string()},
      {"a file with a second name", file("linked.state").string()},
      {"a directory", (root / "a" / "state").string()},
      {"a name through a linked directory", (root / "via-link" / "state" / "plain.state").string()},
      {"a name with a dot part", (root / "a" / "." / "state" / "plain.state").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(watch.ticket(c.path), 0u);
    EXPECT_FALSE(watch.unchanged(c.path, 0));
  }
  EXPECT_NE(watch.ticket(file("plain.state")), 0u);
}

// Files checked in one batch count as looked at together, at its first check;
// once the batch is over every check reads the queue again.
TEST_F(FileWatchTest, ABatchLooksAtItsFilesTogether) {
  write(file("a.state"), "x");
  write(file("b.state"), "x");
  FileWatch::Ticket a = watch.ticket(file("a.state"));
  FileWatch::Ticket b = watch.ticket(file("b.state"));
  {
    FileWatch::Batch together(watch);
    EXPECT_TRUE(watch.unchanged(file("a.state"), a));
    write(file("b.state"), "changed after the batch's first check");
    EXPECT_TRUE(watch.unchanged(file("b.state"), b));
    FileWatch other;  // a batch covers its own watch only
    FileWatch::Ticket c = other.ticket(file("a.state"));
    write(file("a.state"), "changed");
    EXPECT_FALSE(other.unchanged(file("a.state"), c));
  }
  EXPECT_FALSE(watch.unchanged(file("b.state"), b));
  EXPECT_FALSE(watch.unchanged(file("a.state"), a));
}

// More notices than the kernel queues: the lost ones may have been for the
// file, so the ticket ends.
TEST_F(FileWatchTest, LostNoticesEndEveryTicket) {
  write(file("char.state"), "x");
  FileWatch::Ticket ticket = watch.ticket(file("char.state"));
  ASSERT_NE(ticket, 0u);
  int queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued > 200000) GTEST_SKIP() << "the notice queue is too long to fill here";
  // Alternating names keep the kernel from folding the notices together.
  int fds[2] = {::open(file("x").c_str(), O_CREAT | O_WRONLY, 0600),
                ::open(file("y").c_str(), O_CREAT | O_WRONLY, 0600)};
  for (int i = 0; i < queued + 100; ++i) ASSERT_EQ(::write(fds[i % 2], "z", 1), 1);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(watch.unchanged(file("char.state"), ticket));
  FileWatch::Ticket next = watch.ticket(file("char.state"));
  EXPECT_TRUE(watch.unchanged(file("char.state"), next));
}

}  // namespace
}  // namespace zv
