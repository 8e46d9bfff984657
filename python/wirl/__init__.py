"""wirl: a sans-I/O HTTP/1.1, HTTP/2 and HTTP/3 protocol library with a C++ core."""

from . import _wirl
from ._wirl import *  # noqa: F401,F403
from . import results  # noqa: F401

# Endpoint helpers meant for QuicEndpoint; re-exported for callers that route
# datagrams themselves.
for _name in ("_build_version_negotiation", "_build_retry"):
    if hasattr(_wirl, _name):
        globals()[_name] = getattr(_wirl, _name)
del _name

__all__ = [name for name in dir(_wirl) if not name.startswith("_")]

from .endpoint import QuicEndpoint, SavedSession  # noqa: E402,F401

__all__ += ["QuicEndpoint", "SavedSession"]
