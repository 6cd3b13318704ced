"""Runs a command (replacing this process) that the kernel kills when the
process that started it dies: usage die_with_parent.py PARENT_PID COMMAND ARGS..."""
import ctypes
import os
import signal
import sys

PR_SET_PDEATHSIG = 1

ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
if os.getppid() != int(sys.argv[1]):
    sys.exit(1)
os.execvp(sys.argv[2], sys.argv[2:])
