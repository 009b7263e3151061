"""`korvane-worker check` against the fake backend over HTTPS with a
certificate from a private CA made by openssl for the test: the CA that the
operator names in CURL_CA_BUNDLE, SSL_CERT_FILE or SSL_CERT_DIR is trusted
the way curl takes these variables, and a certificate that no named CA
signed still fails with the TLS library's own reason."""

import os
import shutil
import ssl
import subprocess
import unittest

import main.test_check as check_tests
from fixtures.fake_supabase import FakeSupabase

OPENSSL = shutil.which("openssl")
UNTRUSTED = "SSL certificate problem: unable to get local issuer certificate"


def openssl(*args, cwd):
    subprocess.run([OPENSSL, *args], cwd=cwd, check=True, capture_output=True)


def make_ca(folder, name):
    """A self-signed CA certificate and its key: folder/name.pem, .key."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=%s" % name,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=folder)
    return os.path.join(folder, name + ".pem")


def make_server_cert(folder, ca):
    """A certificate for 127.0.0.1 signed by `ca`; paths of it and its key."""
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
            "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=folder)
    openssl("x509", "-req", "-in", "server.csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
            "-days", "2", "-extfile", "server.ext", "-out", "server.pem", cwd=folder)
    return os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")


@unittest.skipUnless(OPENSSL, "needs the openssl command")
class OperatorCa(check_tests.CheckCase):
    def setUp(self):
        super().setUp()
        pki = os.path.join(self.root, "pki")
        os.makedirs(pki)
        self.ca = make_ca(pki, "private-ca")
        self.other_ca = make_ca(pki, "other-ca")
        # A folder of hashed certificates, as OpenSSL looks them up.
        self.ca_dir = os.path.join(self.root, "ca-dir")
        os.makedirs(self.ca_dir)
        shutil.copy(self.ca, self.ca_dir)
        openssl("rehash", self.ca_dir, cwd=pki)
        cert, key = make_server_cert(pki, "private-ca")
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
        self.fake.stop()
        self.fake = FakeSupabase(self.fake.scenario(), tls=tls).start()
        self.addCleanup(self.fake.stop)

    def test_named_ca_is_trusted_and_no_other(self):
        self.engine("good", check_tests.agent({"name": "good"}, ""))
        missing = os.path.join(self.root, "missing.pem")
        signed_in = "✓ signed in as worker %s (%s)" % (check_tests.EMAIL, check_tests.USER_ID)
        # (variables, the reason sign-in fails or None when it succeeds)
        cases = [
            ({"SSL_CERT_FILE": self.ca}, None),
            ({"CURL_CA_BUNDLE": self.ca}, None),
            ({"SSL_CERT_DIR": self.ca_dir}, None),
            ({"SSL_CERT_FILE": self.other_ca, "SSL_CERT_DIR": self.ca_dir}, None),
            # curl's order: CURL_CA_BUNDLE alone when it is set; empty is unset.
            ({"CURL_CA_BUNDLE": self.other_ca, "SSL_CERT_FILE": self.ca}, UNTRUSTED),
            ({"CURL_CA_BUNDLE": "", "SSL_CERT_FILE": self.ca}, None),
            ({}, UNTRUSTED),
            ({"SSL_CERT_FILE": self.other_ca}, UNTRUSTED),
            ({"SSL_CERT_FILE": missing}, missing),
        ]
        for variables, reason in cases:
            with self.subTest(**variables):
                run = self.check(variables)
                if reason is None:
                    self.assertEqual(run.status, 0, run)
                    self.assertIn(signed_in, run.stdout.splitlines(), run)
                else:
                    self.assertEqual(run.status, 1, run)
                    self.assertEqual(run.stdout, "", run)
                    self.assertTrue(run.stderr.startswith("Error: sign in"), run.stderr)
                    self.assertIn(reason, run.stderr)


if __name__ == "__main__":
    unittest.main()
