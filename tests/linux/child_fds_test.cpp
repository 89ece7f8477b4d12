// What a child inherits: its three standard streams, nothing else.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linux/descriptors.hpp"
#include "linux/process.hpp"

namespace ks::proc {
namespace {

// The descriptors of `sh -c 'exec ls /proc/self/fd'`, less the one ls opens to list them.
std::vector<int> child_descriptors() {
  RunOptions o;
  o.capture_stdout = true;
  auto r = run({"sh", "-c", "exec ls -1 /proc/self/fd"}, o);
  EXPECT_TRUE(r) << r.error().full();
  std::vector<int> fds;
  std::istringstream in(r ? r->out : "");
  for (int fd; in >> fd;) fds.push_back(fd);
  if (!fds.empty()) fds.pop_back();  // ls's own directory descriptor, the highest
  return fds;
}

TEST(ChildDescriptors, OnlyTheStandardStreamsEvenWhenADescriptorWasOpenedWithoutCloseOnExec) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // no O_CLOEXEC: what a careless library does
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  EXPECT_EQ(child_descriptors(), (std::vector<int>{0, 1, 2}));
  ::close(leaky[0]);
  ::close(leaky[1]);
  ::close(sock);
}

TEST(ChildDescriptors, KeepFromChildrenSetsCloseOnExecAndLeavesBadDescriptorsAlone) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  EXPECT_FALSE(::fcntl(sock, F_GETFD) & FD_CLOEXEC);
  keep_from_children(sock);
  EXPECT_TRUE(::fcntl(sock, F_GETFD) & FD_CLOEXEC);
  keep_from_children(sock);  // twice is the same
  EXPECT_TRUE(::fcntl(sock, F_GETFD) & FD_CLOEXEC);
  keep_from_children(-1);
  ::close(sock);
}

}  // namespace
}  // namespace ks::proc
