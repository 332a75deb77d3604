#include "core/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

std::string link_of(const std::string& path) {
  char buf[512];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, size_t(n));
}

std::string read_all(int fd) {
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

// Where the child's descriptor `fd` points, as the child itself sees it.
std::string child_fd(qv::SpawnOptions o, int fd) {
  o.argv = {"sh", "-c", "readlink /proc/self/fd/" + std::to_string(fd)};
  o.capture_stdout = true;
  qv::Child c = qv::spawn(o);
  std::string out = read_all(c.stdout_fd());
  c.wait_for(5000);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

TEST(Spawn, StandardInputAndErrorAsAsked) {
  qv::SpawnOptions o;
  EXPECT_EQ(child_fd(o, 0), "/dev/null");
  EXPECT_EQ(child_fd(o, 2), link_of("/proc/self/fd/2"));  // inherited
  // A pipe as this process's standard input, so that inheriting it cannot look like /dev/null.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int saved = ::dup(0);
  ::dup2(p[0], 0);
  o.inherit_stdin = true;
  std::string seen = child_fd(o, 0), ours = link_of("/proc/self/fd/0");
  ::dup2(saved, 0);
  for (int fd : {saved, p[0], p[1]}) ::close(fd);
  EXPECT_EQ(ours.rfind("pipe:", 0), 0u);
  EXPECT_EQ(seen, ours);
  o.discard_stderr = true;
  EXPECT_EQ(child_fd(o, 2), "/dev/null");
}

TEST(Spawn, TakenOutputOutlivesTheChild) {
  qv::SpawnOptions o;
  o.argv = {"sh", "-c", "echo ready"};
  o.capture_stdout = true;
  int fd = -1;
  {
    qv::Child c = qv::spawn(o);
    fd = c.take_stdout();
    EXPECT_EQ(c.stdout_fd(), -1);
    c.wait_for(5000);
  }
  ASSERT_NE(::fcntl(fd, F_GETFD), -1);  // the child's end did not close it
  EXPECT_EQ(read_all(fd), "ready\n");
  ::close(fd);
}
