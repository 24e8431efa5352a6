"""Puts the repository's sim/ folder on sys.path so the tests can import simlib."""
import pathlib
import sys

SIM = pathlib.Path(__file__).resolve().parents[2] / "sim"
if str(SIM) not in sys.path:
    sys.path.insert(0, str(SIM))
