#pragma once
// The key and certificate quillbox-serve --tls presents. Either the user's own
// (--cert, --key: a CA-issued certificate, which may be followed by its chain in the
// same file) or a pair made for the server on first use: an ECDSA P-256 key and a
// certificate signed by that key, written beside the password file with mode 0600.
// Clients that don't trust a CA for it check the certificate's SHA-256 fingerprint,
// which the server prints at start and `quillbox-serve fingerprint` prints again.
#include "server/result.h"

#include <QByteArray>
#include <QSsl>
#include <QSslConfiguration>

namespace qb::serve {

struct TlsFiles {
    QByteArray certificate;
    QByteArray key;
};

// The pair made for the server: quillbox-serve.crt and quillbox-serve.key in the
// folder of the password file.
TlsFiles madeTlsFiles(const QByteArray &passwordFile);

struct TlsIdentity {
    TlsFiles files;
    QByteArray certificatePem; // the server's certificate first, then any chain
    QByteArray keyPem;
    QSsl::KeyAlgorithm keyAlgorithm = QSsl::Ec;
    QByteArray fingerprint; // fingerprintText() of the server's certificate
};

// What the server's sockets speak: TLS 1.2 or later (1.3 when the client has it)
// with this key and certificate chain, asking no certificate of the client, and
// quillbox/2 by ALPN when the client offers it.
QSslConfiguration serverTlsConfiguration(const TlsIdentity &identity);

// Reads the pair and checks it: both PEM files parse, the key (RSA, ECDSA or DSA,
// without a passphrase) belongs to the certificate, and others can't read the key
// (its mode has none of the bits 007; a group such as ssl-cert may).
// Every failure names the file.
Result<TlsIdentity> loadTlsIdentity(const TlsFiles &files);

// The pair made for the server, made now when neither file exists (the
// certificate names `hostName`, valid for 20 years). Fails when only one of the two
// exists, rather than replace a key that may still be wanted.
struct MadeOrLoaded {
    TlsIdentity identity;
    bool made = false;
};
Result<MadeOrLoaded> loadOrMakeTlsIdentity(const TlsFiles &files, const QByteArray &hostName);

// What serve --tls presents: the user's own pair when `own` names one, else the pair
// made beside the password file (made now when there is none).
Result<MadeOrLoaded> serverTlsIdentity(const TlsFiles &own, const QByteArray &passwordFile, const QByteArray &hostName);

// The fingerprint of the (first) certificate in a PEM file.
Result<QByteArray> certificateFingerprint(const QByteArray &certificateFile);

} // namespace qb::serve
