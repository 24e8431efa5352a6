/* f3write / f3read of the simulated Mac: Debian's F3 8.0 tool with F3 10.0's wording.
 *
 * The tool runs as a child with the same arguments, working folder and environment; what it
 * prints on each stream is passed on as it arrives (progress is redrawn with backspaces and
 * never ends a line, so nothing waits for one), with only the two average-speed labels of
 * F3 8.0 rewritten, also when a label arrives split over several reads:
 *
 *   "Average writing speed:"  ->  "Average sequential write speed:"
 *   "Average reading speed:"  ->  "Average sequential read speed:"
 *
 * The wrapper exits with the tool's status (128 + N after signal N).  The tool dies with
 * the wrapper (PR_SET_PDEATHSIG): the controller kills its tool on cancel, and an orphaned
 * f3write would go on filling the volume.
 */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef F3_TOOL
#error "F3_TOOL names the Debian tool"
#endif

static const char *const FROM[] = {"Average writing speed:", "Average reading speed:"};
static const char *const TO[] = {"Average sequential write speed:", "Average sequential read speed:"};
enum { LABELS = 2, HOLD = 64 };

static pid_t child;

static void forward_signal(int sig)
{
    if (child > 0)
        kill(child, sig);
}

static int write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* One output stream: bytes that may still become a label wait in held[]. */
struct stream {
    int in, out;
    char held[HOLD];
    size_t n;
};

/* Whether text[0..len) is the start of a label, so more bytes may complete it. */
static int label_prefix(const char *text, size_t len)
{
    for (int i = 0; i < LABELS; i++)
        if (len < strlen(FROM[i]) && memcmp(FROM[i], text, len) == 0)
            return 1;
    return 0;
}

/* Pass data[0..len) on (len 0: the end of the stream, flush what is held). */
static int pass(struct stream *s, const char *data, size_t len)
{
    char buf[HOLD + 8192];
    size_t n = s->n;
    memcpy(buf, s->held, n);
    memcpy(buf + n, data, len);
    n += len;
    size_t start = 0, i = 0;
    while (i < n) {
        int matched = -1;
        for (int k = 0; k < LABELS; k++) {
            size_t l = strlen(FROM[k]);
            if (i + l <= n && memcmp(buf + i, FROM[k], l) == 0)
                matched = k;
        }
        if (matched >= 0) {
            if (write_all(s->out, buf + start, i - start) || write_all(s->out, TO[matched], strlen(TO[matched])))
                return -1;
            i += strlen(FROM[matched]);
            start = i;
        } else if (len > 0 && label_prefix(buf + i, n - i)) {
            break; /* the rest may be a label cut short by the read */
        } else {
            i++;
        }
    }
    if (write_all(s->out, buf + start, i - start))
        return -1;
    s->n = n - i;
    memcpy(s->held, buf + i, s->n);
    return 0;
}

int main(int argc, char **argv)
{
    (void)argc;
    int pipes[2][2];
    if (pipe(pipes[0]) || pipe(pipes[1])) {
        perror("pipe");
        return 1;
    }
    pid_t parent = getpid();
    child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(137); /* the wrapper is gone already */
        dup2(pipes[0][1], 1);
        dup2(pipes[1][1], 2);
        for (int i = 0; i < 2; i++)
            close(pipes[i][0]), close(pipes[i][1]);
        argv[0] = (char *)F3_TOOL;
        execv(F3_TOOL, argv);
        fprintf(stderr, "%s: %s\n", F3_TOOL, strerror(errno));
        _exit(127);
    }
    close(pipes[0][1]);
    close(pipes[1][1]);
    struct sigaction sa = {0};
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig = 0, sigs[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT}; sig < 4; sig++)
        sigaction(sigs[sig], &sa, NULL);

    struct stream streams[2] = {{.in = pipes[0][0], .out = 1}, {.in = pipes[1][0], .out = 2}};
    int open_streams = 2;
    while (open_streams > 0) {
        struct pollfd pfd[2];
        for (int i = 0; i < 2; i++)
            pfd[i] = (struct pollfd){.fd = streams[i].in, .events = POLLIN};
        if (poll(pfd, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (streams[i].in < 0 || !(pfd[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char data[8192];
            ssize_t r = read(streams[i].in, data, sizeof data);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                pass(&streams[i], "", 0);
                close(streams[i].in);
                streams[i].in = -1;
                open_streams--;
            } else {
                pass(&streams[i], data, (size_t)r);
            }
        }
    }
    int status;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return 1;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
