"""``python -m wirl``: the demo server, client and self-contained demo over HTTP/1.1, HTTP/2 and HTTP/3 (see ``wirl.demo``)."""

import sys


def _run() -> int:
    try:
        from .demo.cli import main
    except ModuleNotFoundError as missing:
        # The protocol engines need nothing beyond the standard library; only
        # the demo does (it makes and reads X.509 certificates), through an extra.
        if missing.name != "cryptography":
            raise
        sys.exit("the demo needs the cryptography package: pip install 'wirl[demo]'")
    return main()


if __name__ == "__main__":
    sys.exit(_run())
