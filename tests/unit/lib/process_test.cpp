#include "process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A Child assigned over another ends the one it held (waited for, no zombie left)
// and takes over the new one with its pipes.
TEST(Process, MoveAssignmentEndsTheHeldChildAndAdoptsTheNewOne) {
  auto first = process::spawn({"/bin/sh", "-c", "exit 7"});
  ASSERT_TRUE(first) << first.error();
  pid_t first_pid = first->pid();
  auto second = process::spawn({"/bin/sh", "-c", "echo two; exit 3"});
  ASSERT_TRUE(second) << second.error();
  pid_t second_pid = second->pid();

  *first = std::move(*second);
  errno = 0;
  EXPECT_EQ(::waitpid(first_pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the replaced child was not waited for";
  EXPECT_EQ(first->pid(), second_pid);
  EXPECT_EQ(second->pid(), -1);

  auto out = first->communicate();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "two\n");
  EXPECT_EQ(out->status.describe(), "exit status: 3");

  process::Child moved(std::move(*first));
  EXPECT_EQ(moved.pid(), second_pid);
  EXPECT_EQ(first->pid(), -1);
}

}  // namespace
