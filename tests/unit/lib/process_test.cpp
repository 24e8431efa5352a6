#include "process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Whether a process of the group is still alive (zombies awaiting their reaper do not count).
bool group_alive(pid_t group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// A signalled process dies when it next runs: wait for that, under a generous ceiling.
bool group_ends(pid_t group) {
  auto ceiling = std::chrono::steady_clock::now() + 30s;
  while (group_alive(group))
    if (std::chrono::steady_clock::now() > ceiling) return false;
    else std::this_thread::sleep_for(10ms);
  return true;
}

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

// A child still running at its limit is ended with its whole group and reaped, and
// the call fails at once with the limit's text, however the child holds on.
TEST(Process, AChildPastItsTimeLimitIsEndedWithItsGroup) {
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"ignores SIGTERM", "trap '' TERM; sleep 30; echo late"},
      {"leaves a grandchild holding the pipe", "sleep 30 & exit 0"},
      {"closes its pipes and runs on", "exec >/dev/null 2>&1; sleep 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    process::Options options;
    options.time_limit = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto child = process::spawn({"/bin/sh", "-c", c.script}, options);
    ASSERT_TRUE(child) << child.error();
    pid_t group = child->pid();
    auto out = child->communicate();
    auto took = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(out) << "ended by itself after " << std::chrono::duration<double>(took).count() << " s";
    EXPECT_EQ(out.error(), "keine Antwort nach 0.3 s, abgebrochen");
    EXPECT_LT(took, 20s);  // the child would hold on for 30 s
    errno = 0;
    EXPECT_EQ(::waitpid(group, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the child was not reaped";
    EXPECT_TRUE(group_ends(group)) << "a process of the group outlived the call";
  }
}

// Under a limit, a child that ends in time gives all it wrote, also what is still in
// the pipes when its end is seen, and takes all of its input.
TEST(Process, AChildWithinItsTimeLimitGivesItsWholeOutput) {
  std::string input(1 << 20, 'x');
  process::Options options;
  options.time_limit = 60s;
  auto child = process::spawn({"/bin/sh", "-c", "cat; head -c 300000 /dev/zero >&2; exit 3"}, options);
  ASSERT_TRUE(child) << child.error();
  auto out = child->communicate(input);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, input);
  EXPECT_EQ(out->err.size(), 300000u);
  EXPECT_EQ(out->status.describe(), "exit status: 3");
}

}  // namespace
