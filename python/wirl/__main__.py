"""``python -m wirl``: the HTTP/1.1 and HTTP/2 demo server, client and self-contained demo (see ``wirl.demo``)."""

import sys

from .demo.cli import main

if __name__ == "__main__":
    sys.exit(main())
