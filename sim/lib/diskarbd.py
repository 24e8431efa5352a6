"""Entry point of the simulated Mac's disk daemon (see qsim/daemon.py and qsim/server.py)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qsim.server import main  # noqa: E402

main()
