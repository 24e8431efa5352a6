/*
 * /usr/bin/sudo of the simulated Mac: a setuid-root program (Linux ignores the
 * setuid bit on scripts) that only hands over to the password checker, a
 * Python program run as root with the caller's real user and group ids as
 * arguments.  The caller's arguments and environment are passed on; the
 * dynamic loader has already dropped the dangerous variables (AT_SECURE), and
 * the interpreter runs isolated (-I).  Standard input is untouched, so the
 * checker can read exactly the password line and leave the rest to the command.
 *
 * Built by sim/run at every start (gcc), installed 4755 root:root in the
 * sandbox's /usr overlay.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <grp.h>

#define INTERPRETER "/.qsim/python3"
#define CHECKER "/.qsim/lib/sudo_checker.py"

extern char **environ;

int main(int argc, char **argv) {
    uid_t ruid = getuid();
    gid_t rgid = getgid();
    char uid_text[32], gid_text[32];

    if (geteuid() != 0) {
        fprintf(stderr, "sudo: effective uid is not 0, is /usr/bin/sudo on a file system with the "
                        "'nosuid' option set or an NFS file system without root privileges?\n");
        return 1;
    }
    snprintf(uid_text, sizeof uid_text, "%u", (unsigned)ruid);
    snprintf(gid_text, sizeof gid_text, "%u", (unsigned)rgid);
    if (setgroups(0, NULL) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) {
        perror("sudo: cannot become root");
        return 1;
    }
    char **args = calloc((size_t)argc + 8, sizeof *args);
    if (!args) {
        return 1;
    }
    int n = 0;
    args[n++] = "sudo";
    args[n++] = "-I";
    args[n++] = CHECKER;
    args[n++] = uid_text;
    args[n++] = gid_text;
    args[n++] = "--";
    for (int i = 1; i < argc; i++) {
        args[n++] = argv[i];
    }
    args[n] = NULL;
    execve(INTERPRETER, args, environ);
    perror("sudo: cannot start the password checker");
    return 1;
}
