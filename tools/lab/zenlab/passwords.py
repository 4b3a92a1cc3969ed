"""Salted password hashes: "scrypt$N$r$p$salt-hex$hash-hex".

scrypt with N=2^14, r=8, p=1 costs about 16 MiB and a few tens of
milliseconds per check: cheap for a lab login, expensive for a guesser.
"""

import hashlib
import hmac
import secrets

_N, _R, _P = 1 << 14, 8, 1
_SALT_BYTES = 16
_HASH_BYTES = 32


def _scrypt(password, salt, n, r, p):
    return hashlib.scrypt(password.encode("utf-8"), salt=salt, n=n, r=r, p=p,
                          maxmem=256 * n * r + (1 << 20), dklen=_HASH_BYTES)


def hash_password(password):
    salt = secrets.token_bytes(_SALT_BYTES)
    digest = _scrypt(password, salt, _N, _R, _P)
    return f"scrypt${_N}${_R}${_P}${salt.hex()}${digest.hex()}"


# Checked against when the account does not exist, so that an unknown
# account costs the same time as a wrong password. Made on first use: admin
# commands never need it.
_dummy = None


def _dummy_hash():
    global _dummy
    if _dummy is None:
        _dummy = hash_password(secrets.token_hex(8))
    return _dummy


def verify_password(password, stored):
    """Constant-time check of `password` against a stored hash; None as
    `stored` (unknown account) does the same work and fails."""
    target = stored or _dummy_hash()
    try:
        scheme, n, r, p, salt, digest = target.split("$")
        if scheme != "scrypt":
            return False
        computed = _scrypt(password, bytes.fromhex(salt), int(n), int(r), int(p))
    except (ValueError, TypeError):
        return False
    return hmac.compare_digest(computed, bytes.fromhex(digest)) and stored is not None
