/*
 * Provides the certificate and private key a TLS server presents, and the Qt socket settings built
 * from them. serverTlsIdentity() loads the pair the user named, or else goes through
 * loadOrMakeTlsIdentity(), which loads the pair beside the password file or has makeIdentity()
 * create it. Either way a TlsIdentity comes out, holding both PEM texts, the kind of key and the
 * certificate's SHA-256 fingerprint, and serverTlsConfiguration() takes it from there. Failures
 * come back as a Result with a reason to show the user. OpenSSL does the parsing, checking and
 * signing, its objects held by unique_ptr so that early returns free them.
 */
#include "server/tls_identity.h"

#include <QSslCipher>

#include "protocol/wire_protocol.h"

#include "base/error_text.h"
#include "base/fingerprint.h"
#include "base/secure_wipe.h"
#include "server/file_store.h"
#include "server/log_text.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

#include <cstdio>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

namespace qb::serve {

namespace {

// A certificate and key file hold a few kilobytes; a larger one is not one of them.
constexpr qint64 kMaxPemBytes = 1024 * 1024;
// 630,720,000 seconds. Leap days are not counted, so it ends about five days short of 20 calendar
// years.
constexpr long kValiditySeconds = 20L * 365 * 24 * 60 * 60;

// These deleters let the functions below return in the middle of a chain of OpenSSL calls without
// a cleanup path of their own.
struct FreeBio {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct FreeKey {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct FreeX509 {
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
struct FreeBignum {
    void operator()(BIGNUM *number) const { BN_free(number); }
};
using Bio = std::unique_ptr<BIO, FreeBio>;
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Certificate = std::unique_ptr<X509, FreeX509>;
using Bignum = std::unique_ptr<BIGNUM, FreeBignum>;

// OpenSSL's reason for the last failure, cleared from its queue.
QByteArray openSslReason()
{
    // Takes the newest error and then empties the whole queue, so that a later failure can't
    // report this one's reason. A code without a text, or no code at all, gives the general
    // wording.
    const unsigned long code = ERR_peek_last_error();
    const char *reason = code ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason ? QByteArray(reason) : QByteArray("unknown OpenSSL error");
}

Bio readOnlyBio(const QByteArray &bytes)
{
    // The BIO reads the array's memory in place and copies nothing, so `bytes` must outlive it and
    // stay unchanged. The cast to int holds for what readPem() returns, at most 1 MiB.
    return Bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
}

QByteArray bioText(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // A deep copy: the BIO still owns its buffer, which for a key has to be wiped separately.
    return QByteArray(data, qsizetype(size));
}

// The file's text; for a key file also that others can't read it.
Result<QByteArray> readPem(const QByteArray &given, bool secret)
{
    QFile file(QFile::decodeName(given));
    const QByteArray path = printableArgument(given); // as the reasons name it
    if (!file.open(QIODevice::ReadOnly))
        return Failure{path + ": " + file.errorString().toUtf8()};
    // The mode is taken from the open handle, not from the path, so the file that is checked is
    // the one read below.
    if (secret) {
        struct stat info {};
        if (fstat(file.handle(), &info) != 0)
            return Failure{path + ": can't look at the file: " + errorText(errno)};
        // Only the bits for others count: 0644 leaves 4 and is refused, 0640 leaves 0 and passes.
        if (info.st_mode & 007) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", unsigned(info.st_mode & 07777));
            return Failure{path + ": other users can read the key (mode " + QByteArray(mode)
                           + "); make it private with: chmod 600 " + path};
        }
    }
    // One byte more than the limit is asked for: a file of exactly 1,048,576 bytes passes, and a
    // larger one shows itself without being read whole.
    QByteArray text = file.read(kMaxPemBytes + 1);
    if (text.size() > kMaxPemBytes)
        return Failure{path + ": larger than " + QByteArray::number(kMaxPemBytes) + " bytes"};
    return text;
}

Result<QByteArray> fingerprintOf(X509 *certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest covers the certificate's binary (DER) form, so line breaks or text around the PEM
    // block don't change the fingerprint.
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return Failure{"can't take the certificate's fingerprint: " + openSslReason()};
    return fingerprintText(QByteArrayView(reinterpret_cast<const char *>(digest), qsizetype(length)));
}

Result<Certificate> parseCertificate(const QByteArray &path, const QByteArray &pem)
{
    const Bio bio = readOnlyBio(pem);
    // Reads the first certificate in the text and stops there; a chain after it is neither parsed
    // nor checked here.
    Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        return Failure{printableArgument(path) + ": not a certificate in PEM form (" + openSslReason() + ")"};
    return certificate;
}

// The key and a certificate that it signs itself, both in PEM form.
Result<TlsIdentity> makeIdentity(const QByteArray &hostName)
{
    Key key(EVP_EC_gen("P-256"));
    Certificate certificate(X509_new());
    Bignum serial(BN_new());
    if (!key || !certificate || !serial)
        return Failure{"can't make a key: " + openSslReason()};
    // Points into the certificate, which still owns it: it must not be freed, and entries added to
    // it change the subject directly.
    X509_NAME *name = X509_get_subject_name(certificate.get());
    // OpenSSL refuses a common name of more than 64 characters, so a longer host name is cut
    // instead of failing the whole certificate.
    const QByteArray commonName = hostName.isEmpty() ? QByteArray("quillbox-serve") : hostName.left(64);
    // Each step runs only if those before it worked. Version 2 means X.509 v3, as the field counts
    // from 0. The issuer is copied from the subject, so the name has to be filled in first.
    // Signing comes last because the signature covers the other fields, and a change after it
    // would make it invalid; X509_sign() returns the signature's length, hence the test for more
    // than 0.
    const bool built = X509_set_version(certificate.get(), 2) == 1
        && BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1
        && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr
        // An hour back, for clients whose clock is a little behind.
        && X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr
        && X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValiditySeconds) != nullptr
        && X509_set_pubkey(certificate.get(), key.get()) == 1
        && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char *>(commonName.constData()),
                                      int(commonName.size()), -1, 0)
            == 1
        && X509_set_issuer_name(certificate.get(), name) == 1
        && X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
    if (!built)
        return Failure{"can't make a certificate: " + openSslReason()};

    const Bio keyOut(BIO_new(BIO_s_mem()));
    const Bio certificateOut(BIO_new(BIO_s_mem()));
    // Without a cipher the key is written unencrypted, as loadTlsIdentity() needs it at the next
    // start; the file's mode is what keeps it private.
    if (!keyOut || !certificateOut
        || PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1
        || PEM_write_bio_X509(certificateOut.get(), certificate.get()) != 1)
        return Failure{"can't write the key and certificate: " + openSslReason()};
    // keyAlgorithm keeps its default, Ec, which fits the P-256 key made above. The file paths are
    // filled in by the caller.
    TlsIdentity identity;
    identity.keyPem = bioText(keyOut.get());
    identity.certificatePem = bioText(certificateOut.get());
    // The copy in the memory buffer goes with it.
    char *data = nullptr;
    // Has to come after bioText() has copied the key and before keyOut is freed at the end of the
    // function.
    if (const long size = BIO_get_mem_data(keyOut.get(), &data); size > 0)
        wipe(data, size_t(size));
    Result<QByteArray> fingerprint = fingerprintOf(certificate.get());
    if (!fingerprint)
        return Failure{fingerprint.reason()};
    identity.fingerprint = *fingerprint;
    return identity;
}

bool exists(const QByteArray &path)
{
    struct stat info {};
    // lstat() doesn't follow links, so a link that leads nowhere still counts as present and no
    // new pair is made in its place. A path that can't be looked at counts as absent.
    return lstat(path.constData(), &info) == 0;
}

} // namespace

TlsFiles madeTlsFiles(const QByteArray &passwordFile)
{
    // The slash is kept: "/etc/qb/passwd" gives "/etc/qb/", and a bare "passwd" gives an empty
    // folder, so the pair goes into the working directory.
    const qsizetype slash = passwordFile.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray() : passwordFile.left(slash + 1);
    return {folder + "quillbox-serve.crt", folder + "quillbox-serve.key"};
}

Result<TlsIdentity> loadTlsIdentity(const TlsFiles &files)
{
    Result<QByteArray> certificatePem = readPem(files.certificate, false);
    if (!certificatePem)
        return Failure{certificatePem.reason()};
    Result<QByteArray> keyPem = readPem(files.key, true);
    if (!keyPem)
        return Failure{keyPem.reason()};

    Result<Certificate> certificate = parseCertificate(files.certificate, *certificatePem);
    if (!certificate)
        return Failure{certificate.reason()};
    // keyBio reads keyPem's own bytes, so the text may be wiped or moved only once the key has
    // been parsed.
    const Bio keyBio = readOnlyBio(*keyPem);
    const Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        // Each failure from here to the key's kind overwrites the text first, so that the key
        // doesn't linger in freed memory.
        wipe(*keyPem);
        return Failure{files.key + ": not a private key in PEM form without a passphrase (" + openSslReason() + ")"};
    }
    // Compares the certificate's public key with the key's public half. OpenSSL's reason isn't
    // shown, so its queue is emptied by hand, or a later openSslReason() might find it.
    if (X509_check_private_key(certificate->get(), key.get()) != 1) {
        ERR_clear_error();
        wipe(*keyPem);
        return Failure{files.key + ": not the key of the certificate in " + files.certificate};
    }
    QSsl::KeyAlgorithm algorithm = QSsl::Ec;
    // Qt has to be told the kind of key when serverTlsConfiguration() builds its QSslKey from the
    // PEM text. Kinds with an id of their own, such as Ed25519, end in the default branch.
    switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_EC:
        algorithm = QSsl::Ec;
        break;
    case EVP_PKEY_RSA:
        algorithm = QSsl::Rsa;
        break;
    case EVP_PKEY_DSA:
        algorithm = QSsl::Dsa;
        break;
    default:
        wipe(*keyPem);
        return Failure{files.key + ": a kind of key not supported here (use an ECDSA or RSA key)"};
    }
    Result<QByteArray> fingerprint = fingerprintOf(certificate->get());
    if (!fingerprint)
        return Failure{files.certificate + ": " + fingerprint.reason()};

    TlsIdentity identity;
    identity.keyAlgorithm = algorithm;
    identity.files = files;
    // Moved, so that no further copy of the key's text is made here.
    identity.certificatePem = std::move(*certificatePem);
    identity.keyPem = std::move(*keyPem);
    identity.fingerprint = std::move(*fingerprint);
    return identity;
}

Result<MadeOrLoaded> loadOrMakeTlsIdentity(const TlsFiles &files, const QByteArray &hostName)
{
    const bool haveCertificate = exists(files.certificate);
    const bool haveKey = exists(files.key);
    if (haveCertificate || haveKey) {
        // Exactly one of the two is there. With only the key present, the reason says that the
        // certificate is missing and that removing the key lets a new pair be made.
        if (!haveCertificate || !haveKey)
            return Failure{(haveKey ? files.certificate : files.key) + " is missing while "
                           + (haveKey ? files.key : files.certificate) + " exists; remove it to have a new pair made"};
        Result<TlsIdentity> loaded = loadTlsIdentity(files);
        if (!loaded)
            return Failure{loaded.reason()};
        return MadeOrLoaded{std::move(*loaded), false};
    }

    Result<TlsIdentity> made = makeIdentity(hostName);
    if (!made)
        return Failure{made.reason()};
    made->files = files;
    // The key first: a certificate is never there without its key. Neither is
    // written over anything that appeared meanwhile.
    if (const Result<bool> written = createFile(files.key, made->keyPem, mode_t(0600)); !written || !*written)
        return Failure{files.key + ": "
                       + (written ? QByteArray("appeared while it was being made") : written.reason())};
    // A result of false means that something already had this name. A failure here leaves the new
    // key in place; if there is still no certificate at the next start, the check for a lone file
    // above stops it.
    if (const Result<bool> written = createFile(files.certificate, made->certificatePem, mode_t(0600));
        !written || !*written)
        return Failure{files.certificate + ": "
                       + (written ? QByteArray("appeared while it was being made") : written.reason())};
    return MadeOrLoaded{std::move(*made), true};
}

Result<MadeOrLoaded> serverTlsIdentity(const TlsFiles &own, const QByteArray &passwordFile, const QByteArray &hostName)
{
    // An empty certificate path is what selects the server's own pair. A pair named by the user is
    // only loaded: when its files are missing that is a failure, and nothing is created.
    if (own.certificate.isEmpty())
        return loadOrMakeTlsIdentity(madeTlsFiles(passwordFile), hostName);
    Result<TlsIdentity> loaded = loadTlsIdentity(own);
    if (!loaded)
        return Failure{loaded.reason()};
    return MadeOrLoaded{std::move(*loaded), false};
}

namespace {

// The first three are TLS 1.3 suites, which don't depend on the kind of key. For TLS 1.2 each
// cipher is listed for ECDSA and for RSA, since the certificate may hold either key.
constexpr const char *kServerCiphers[] = {
    "TLS_AES_128_GCM_SHA256",        "TLS_AES_256_GCM_SHA384",        "TLS_CHACHA20_POLY1305_SHA256",
    "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305",
    "ECDHE-RSA-AES128-GCM-SHA256",   "ECDHE-RSA-AES256-GCM-SHA384",   "ECDHE-RSA-CHACHA20-POLY1305",
};

} // namespace

QSslConfiguration serverTlsConfiguration(const TlsIdentity &identity)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Takes in the whole file in its order, so chain certificates after the server's own are sent
    // along. The server's must come first, as it is the one the key was checked against.
    const QList<QSslCertificate> chain = QSslCertificate::fromData(identity.certificatePem, QSsl::Pem);
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(QSslKey(identity.keyPem, identity.keyAlgorithm, QSsl::Pem));
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    // Forward secrecy and authenticated encryption only: no CBC (LUCKY13), no PSK
    // (Qt's server would answer those up to the client's Finished), no RSA key
    // exchange. TLS 1.3 keeps its own three suites.
    QList<QSslCipher> ciphers;
    // A name the TLS library in use doesn't know gives a null cipher and is left out, so the list
    // may be shorter than the table.
    for (const char *name : kServerCiphers)
        if (const QSslCipher cipher(QString::fromLatin1(name)); !cipher.isNull())
            ciphers.append(cipher);
    configuration.setCiphers(ciphers);
    // X25519 first: a client that prefers it needs no second round trip, and it
    // costs a third of P-384's time per handshake.
    configuration.setBackendConfigurationOption("Groups", QByteArray("X25519:P-256"));
    // Chosen when the client offers it; a client that offers none speaks the four
    // messages of the plain protocol inside TLS.
    configuration.setAllowedNextProtocols({wire::kQuillbox2Protocol});
    return configuration;
}

Result<QByteArray> certificateFingerprint(const QByteArray &certificateFile)
{
    // No key is read, and the mode isn't checked, since a certificate is public: this works for a
    // user who may read the certificate but not the key.
    const Result<QByteArray> pem = readPem(certificateFile, false);
    if (!pem)
        return Failure{pem.reason()};
    Result<Certificate> certificate = parseCertificate(certificateFile, *pem);
    if (!certificate)
        return Failure{certificate.reason()};
    Result<QByteArray> fingerprint = fingerprintOf(certificate->get());
    if (!fingerprint)
        return Failure{certificateFile + ": " + fingerprint.reason()};
    return fingerprint;
}

} // namespace qb::serve
