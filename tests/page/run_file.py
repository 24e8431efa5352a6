"""Runs one page test file for ctest. When the web view's own process crashed (Mesa's
software rasterizer under Xvfb segfaults now and then in WebKit's compositor thread,
outside this program), the file runs once more; any other failure stands."""
import subprocess
import sys

CRASH = "session deleted because of page crash"


def run(module):
    """Streams the run's output; returns its exit status and whether the web process crashed."""
    proc = subprocess.Popen([sys.executable, "-m", "unittest", "-v", module], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace")
    crashed = False
    for line in proc.stdout:
        sys.stdout.write(line)
        crashed = crashed or CRASH in line
    sys.stdout.flush()
    return proc.wait(), crashed


def main():
    module = sys.argv[1]
    status, crashed = run(module)
    if status != 0 and crashed:
        print(f"\n{module}: the web process crashed; running the file once more\n", flush=True)
        status, _ = run(module)
    return status


if __name__ == "__main__":
    sys.exit(main())
