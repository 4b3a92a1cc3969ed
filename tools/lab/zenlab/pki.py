"""The lab's certificate authority and server certificate, made with the
openssl command at `lab init`.

Keys are ECDSA P-256 (fast to generate, accepted by every TLS client the
agent may be built with). The CA signs one server certificate whose subject
alternative names cover localhost, 127.0.0.1, ::1 and the extra --host names.
"""

import ipaddress
import os
import secrets
import subprocess
import tempfile

from .store import LabError

CA_DAYS = 3650
# Clients reject server certificates valid for more than 825 days.
SERVER_DAYS = 825


def _openssl(*args):
    proc = subprocess.run(["openssl", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise LabError(f"openssl {args[0]} failed: {proc.stderr.strip()}")


def subject_alt_names(hosts):
    names = ["DNS:localhost", "IP:127.0.0.1", "IP:::1"]
    for host in hosts:
        try:
            entry = f"IP:{ipaddress.ip_address(host)}"
        except ValueError:
            if not host or any(c in host for c in ", \t\n"):
                raise LabError(f"bad host name {host!r}") from None
            entry = f"DNS:{host}"
        if entry not in names:
            names.append(entry)
    return names


def create_ca_and_server(directory, hosts):
    ca_key = os.path.join(directory, "ca.key")
    ca_pem = os.path.join(directory, "ca.pem")
    server_key = os.path.join(directory, "server.key")
    server_pem = os.path.join(directory, "server.pem")
    names = subject_alt_names(hosts)
    old_umask = os.umask(0o077)
    try:
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", ca_key, "-out", ca_pem, "-days", str(CA_DAYS),
                 "-subj", "/O=zenmar lab/CN=zenmar lab CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        with tempfile.TemporaryDirectory() as tmp:
            csr = os.path.join(tmp, "server.csr")
            ext = os.path.join(tmp, "server.ext")
            with open(ext, "w") as f:
                f.write("basicConstraints=critical,CA:FALSE\n"
                        "keyUsage=critical,digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\n"
                        f"subjectAltName={','.join(names)}\n")
            _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", server_key, "-out", csr, "-subj", "/O=zenmar lab/CN=localhost")
            _openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
                     "-set_serial", "0x1" + secrets.token_hex(15),
                     "-days", str(SERVER_DAYS), "-sha256", "-extfile", ext, "-out", server_pem)
    finally:
        os.umask(old_umask)
    # Certificates are public; only the keys stay private to the owner.
    os.chmod(ca_pem, 0o644)
    os.chmod(server_pem, 0o644)
