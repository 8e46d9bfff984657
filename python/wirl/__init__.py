"""wirl: a sans-I/O HTTP/1.1, HTTP/2 and HTTP/3 protocol library with a C++ core."""

from . import _wirl
from ._wirl import *  # noqa: F401,F403
from . import results  # noqa: F401

__all__ = [name for name in dir(_wirl) if not name.startswith("__")]
