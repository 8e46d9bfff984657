"""What a test reads to show that memory stays flat: the process's resident
set and its count of allocated Python blocks, after a garbage collection."""

import gc
import os
import sys


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def settle():
    """(allocated blocks, resident bytes) once garbage is collected."""
    gc.collect()
    return sys.getallocatedblocks(), rss()
