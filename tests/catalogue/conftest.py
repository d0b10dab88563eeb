"""A package server of the test's own: HTTPS on a free loopback port, with a
certificate from a throwaway authority that the HTTP client is told to trust
(REQUESTS_CA_BUNDLE), and a second server whose certificate nobody trusts."""
import datetime
import ipaddress
import json
import ssl

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
from loopback import LoopbackServer, free_port


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _authority(common_name):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(_name(common_name)).issuer_name(_name(common_name))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=7))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def _server_certificate(ca_key, ca_cert):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(_name("package server")).issuer_name(ca_cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=7))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                        x509.DNSName("localhost")]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def _write_pem(folder, stem, key, cert):
    cert_file, key_file = folder / (stem + ".crt"), folder / (stem + ".key")
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_file, key_file


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """The trusted authority's file, and the certificate files of a trusted and an untrusted server."""
    folder = tmp_path_factory.mktemp("pki")
    ca_key, ca_cert = _authority("throwaway test authority")
    stranger_key, stranger_cert = _authority("nobody trusts this one")
    ca_file, _ = _write_pem(folder, "ca", ca_key, ca_cert)
    trusted = _write_pem(folder, "trusted", *_server_certificate(ca_key, ca_cert))
    untrusted = _write_pem(folder, "untrusted", *_server_certificate(stranger_key, stranger_cert))
    return {"ca": ca_file, "trusted": trusted, "untrusted": untrusted}


class PackageServer:
    """Answers GETs from `files`: path -> (status, content type, body bytes); any
    other path gets 404 with an HTML page. Records each request's path and headers."""

    def __init__(self, cert_file, key_file):
        self.files = {}
        self.requests = []
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(cert_file), str(key_file))
        self.server = LoopbackServer(self._answer, context)
        self.address = self.server.address

    def _answer(self, handler, body):
        self.requests.append({"path": handler.path, "headers": dict(handler.headers)})
        return self.files.get(handler.path, (404, "text/html", b"<html><body><h1>404 Not Found</h1></body></html>"))

    def serve_json(self, path, value, status=200):
        self.files[path] = (status, "application/json", json.dumps(value).encode("utf-8"))

    def close(self):
        self.server.close()


@pytest.fixture
def trust(pki, monkeypatch):
    """The HTTP client trusts the throwaway authority, and only it; no proxy is used."""
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(pki["ca"]))
    for name in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")


@pytest.fixture
def package_server(pki, trust, settings):
    """A trusted package server, set as PRODUCT_YUM_SERVER."""
    server = PackageServer(*pki["trusted"])
    settings.PRODUCT_YUM_SERVER = server.address
    yield server
    server.close()


@pytest.fixture
def second_server(pki, trust):
    """Another trusted package server (not set as PRODUCT_YUM_SERVER)."""
    server = PackageServer(*pki["trusted"])
    yield server
    server.close()


@pytest.fixture
def untrusted_server(pki, trust, settings):
    """A package server whose certificate no trusted authority signed, set as PRODUCT_YUM_SERVER."""
    server = PackageServer(*pki["untrusted"])
    server.serve_json("/connectors/info/connectors-all.json", {})
    server.serve_json("/connectors/info/connectors.json", {})
    server.serve_json("/connectors/info/migrate_connectors_to_python39.json", [])
    settings.PRODUCT_YUM_SERVER = server.address
    yield server
    server.close()


@pytest.fixture
def unreachable(trust, settings):
    """PRODUCT_YUM_SERVER names a loopback port where nothing listens."""
    settings.PRODUCT_YUM_SERVER = "127.0.0.1:{0}".format(free_port())
