#pragma once
// Keys and certificates made in a test, with OpenSSL's library: a certificate
// authority of the test's own that issues server certificates, and self-signed
// pairs like the one quillbox-serve makes. All keys are ECDSA P-256, in PEM form.
#include <QByteArray>
#include <QSslConfiguration>

#include <memory>

struct PemPair {
    QByteArray certificate;
    QByteArray key;
};

// A self-signed certificate for `commonName` and its key.
PemPair selfSignedPair(const QByteArray &commonName);

// What a TLS server with this pair presents (for LoopbackServer); and the
// fingerprint a client shows of it.
QSslConfiguration serverConfiguration(const PemPair &pair);
QByteArray fingerprintOf(const PemPair &pair);

class TestCa {
public:
    TestCa();
    ~TestCa();
    TestCa(const TestCa &) = delete;
    TestCa &operator=(const TestCa &) = delete;

    QByteArray certificatePem() const;
    // A server certificate whose subjectAltName is `host`: "DNS:localhost" or
    // "IP:127.0.0.1".
    PemPair issue(const QByteArray &subjectAltName) const;

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};
