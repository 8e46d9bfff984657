"""Server credentials from files: ``load_credentials(certfile, keyfile)``.

The C++ core reads no files; this reads the two files a certificate
authority's tooling writes (a PEM chain, leaf first, and its private key)
and returns the ``TlsCredentials`` dictionary that ``H3Connection`` and
``QuicEndpoint`` take. The dictionary is checked once here (key type and
size, and that the key is the leaf certificate's), so a wrong pair of files
fails at load time with the same ValueError the constructors would raise.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Optional, Union

from . import _wirl

if TYPE_CHECKING:  # the credentials dictionary's type exists for type checkers only
    from ._wirl import _TlsCredentials

StrPath = Union[str, "os.PathLike[str]"]

_PEM_BEGIN = b"-----BEGIN"


def load_credentials(certfile: StrPath, keyfile: Optional[StrPath] = None) -> _TlsCredentials:
    """The TlsCredentials dictionary for a certificate chain file and a private key file.

    ``certfile`` holds the chain as PEM (one or more CERTIFICATE blocks, leaf
    first, intermediates after), or a single DER certificate. ``keyfile``
    holds the private key as PEM (PKCS #8 or the traditional RSA and EC
    forms) or DER, unencrypted: RSA of 2048 bits or more, ECDSA P-256 or
    P-384, or Ed25519. Without ``keyfile`` the key is read from ``certfile``
    (one PEM file holding both).

    Raises OSError when a file cannot be read, and ValueError when the key is
    unreadable or of an unsupported type or size, when no certificate is
    found, or when the leaf certificate is not the key's.
    """
    with open(certfile, "rb") as file:
        chain = file.read()
    if keyfile is None:
        key = chain
    else:
        with open(keyfile, "rb") as file:
            key = file.read()
    credentials: _TlsCredentials
    if _PEM_BEGIN in chain:
        credentials = {"certificate_chain_pem": chain, "private_key_pem": key}
    else:
        credentials = {"certificate": chain, "private_key_pem": key}
    _wirl._server_credentials(credentials)  # the checks the constructors make, raised here
    return credentials
