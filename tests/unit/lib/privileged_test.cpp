// shell_quote through the real /bin/sh. sudo_sh itself runs in the simulated Mac.
#include "privileged.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "process.hpp"

namespace {

TEST(ShellQuote, RoundTripsThroughTheShell) {
  for (std::string text : {"", "plain", "it's", "''", "a\nb", "$HOME $(id) `id`", "back\\slash\\", "\"dq\" ä 🙂",
                           "-n", "*", "; rm -rf /tmp/never"}) {
    SCOPED_TRACE(text);
    // printf with the %s format prints its argument unchanged, so the output equals the text only
    // if the shell passed it on as one literal word.
    auto out = process::run({"/bin/sh", "-c", "printf '%s' " + privileged::shell_quote(text)});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, text);
  }
}

TEST(ShellQuote, Form) {
  // An empty text must still give a pair of quotes, or the word would vanish from the command
  // line.
  EXPECT_EQ(privileged::shell_quote(""), "''");
  // A quote cannot be escaped inside single quotes, so the quoting is closed, an escaped quote
  // added and the quoting opened again.
  EXPECT_EQ(privileged::shell_quote("Tom's"), R"('Tom'\''s')");
}

TEST(ShellLine, EveryWordReachesTheCommandAsItIs) {
  // A probe's text holds quotes, pipes and line ends; each word must stay one argument.
  std::vector<std::string> words{"/usr/bin/printf", "[%s]", "print('a|b'); x = \"$y\"\nz", "", "it's", "/dev/rdisk4"};
  auto out = process::run({"/bin/sh", "-c", privileged::shell_line(words)});
  ASSERT_TRUE(out);
  // printf repeats its format for each further argument, so the brackets mark the word borders:
  // four words give four pairs, and the empty one shows as [].
  EXPECT_EQ(out->out, "[print('a|b'); x = \"$y\"\nz][][it's][/dev/rdisk4]");
}

TEST(RootCommandLines, OneFormWithThePasswordOnlyOnStandardInput) {
  // The options drop remembered credentials, read the password from standard input and print no
  // prompt; the double dash keeps the command's own options away from sudo.
  EXPECT_EQ(privileged::root_argv({"/bin/sh", "-c", "id -u"}),
            (std::vector<std::string>{"/usr/bin/sudo", "-k", "-S", "-p", "", "--", "/bin/sh", "-c", "id -u"}));
  // Only a line end is added. The password is not quoted, because it is sent as input and not as
  // part of a shell line.
  EXPECT_EQ(privileged::password_line("geheim 'x\""), "geheim 'x\"\n");
}

TEST(RootCommandLines, APasswordIsOneLineOrNothingStarts) {
  for (std::string_view ok : {"", "geheim 'x\"", "ü ß \t blank"}) EXPECT_TRUE(privileged::is_one_line(ok)) << ok;
  // A line end inside the password would cut it short and leave the rest on standard input. The
  // length 4 below keeps the NUL; without it the view would be just "pw", which is allowed.
  for (std::string_view bad : {std::string_view("a\nb"), std::string_view("pw\r"), std::string_view("\n"),
                               std::string_view("pw\0x", 4)}) {
    EXPECT_FALSE(privileged::is_one_line(bad));
    EXPECT_EQ(privileged::validate_password(bad).error(), privileged::ADMIN_CHECK_FAILED);
    EXPECT_EQ(privileged::run_as_root(bad, {"/bin/true"}).error(), privileged::ADMIN_CHECK_FAILED);
    EXPECT_EQ(privileged::sudo_sh(bad, "true").error(), privileged::ADMIN_CHECK_FAILED);
  }
}

}  // namespace
