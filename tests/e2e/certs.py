"""Throwaway certificates for the stand-in, made with the openssl tool."""

import os
import subprocess


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _ca(cwd, name):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "3",
             "-subj", f"/CN=facematch test {name}", cwd=cwd)


def _leaf(cwd, ca, name, host, dates):
    """A server certificate for HOST signed by CA; DATES picks its validity."""
    with open(os.path.join(cwd, f"{name}.ext"), "w") as ext:
        ext.write("basicConstraints = critical, CA:FALSE\n"
                  "keyUsage = critical, digitalSignature\n"
                  "extendedKeyUsage = serverAuth\n"
                  f"subjectAltName = DNS:{host}\n")
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
             "-subj", f"/CN={host}", cwd=cwd)
    if dates == "current":
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
                 "-set_serial", "0x" + os.urandom(8).hex(), "-days", "2",
                 "-extfile", f"{name}.ext", "-out", f"{name}.pem", cwd=cwd)
        return
    # "openssl x509" cannot set dates in the past; "openssl ca" can.
    db = os.path.join(cwd, f"{name}-db")
    os.makedirs(db, exist_ok=True)
    open(os.path.join(db, "index.txt"), "w").close()
    with open(os.path.join(db, "serial"), "w") as serial:
        serial.write("1000\n")
    with open(os.path.join(cwd, f"{name}-ca.cnf"), "w") as cnf:
        cnf.write("[ca]\ndefault_ca = test\n"
                  "[test]\n"
                  f"dir = {db}\ndatabase = $dir/index.txt\nserial = $dir/serial\n"
                  "new_certs_dir = $dir\ndefault_md = sha256\npolicy = any\n"
                  "unique_subject = no\n"
                  "[any]\ncommonName = supplied\n")
    _openssl("ca", "-batch", "-config", f"{name}-ca.cnf", "-in", f"{name}.csr",
             "-cert", f"{ca}.pem", "-keyfile", f"{ca}.key",
             "-startdate", "20200101000000Z", "-enddate", "20210101000000Z",
             "-extfile", f"{name}.ext", "-out", f"{name}.pem", "-notext", cwd=cwd)


SERVERS = ("trusted", "untrusted", "expired")


def make(cwd, host):
    """Makes, in CWD, the trusted CA (ca.pem) and a server certificate for
    HOST by each name in SERVERS."""
    _ca(cwd, "ca")
    _ca(cwd, "rogue-ca")
    _leaf(cwd, "ca", "trusted", host, "current")
    _leaf(cwd, "rogue-ca", "untrusted", host, "current")
    _leaf(cwd, "ca", "expired", host, "past")


def server_keys(cwd):
    """Certificate and key file of each server by name."""
    return {name: (os.path.join(cwd, f"{name}.pem"), os.path.join(cwd, f"{name}.key"))
            for name in SERVERS}
