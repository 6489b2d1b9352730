/*
 * Builds throwaway P-256 keys and X.509 certificates with OpenSSL and hands them out as PEM text,
 * which the Qt side parses back for TLS configurations and fingerprints. Every certificate takes
 * the same path: makeCertificate() fills in the fields, extensions follow where needed, and
 * signing comes last because the signature covers all of it. A failed check() throws
 * std::runtime_error.
 */
#include "support/test_certificates.h"

#include "base/fingerprint.h"

#include <QSslCertificate>
#include <QSslKey>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace {

void check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(what);
}

// `write` is a plain function pointer with a void object, so one routine serves keys and
// certificates; the lambdas passed in must therefore capture nothing.
QByteArray pemOf(int (*write)(BIO *, void *), void *object)
{
    BIO *bio = BIO_new(BIO_s_mem());
    check(bio && write(bio, object) == 1, "PEM write");
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data() only points into the BIO's own buffer, so the bytes are copied before
    // BIO_free().
    QByteArray text(data, size);
    BIO_free(bio);
    return text;
}

QByteArray keyPem(EVP_PKEY *key)
{
    return pemOf(
        [](BIO *bio, void *k) {
            return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY *>(k), nullptr, nullptr, 0, nullptr, nullptr);
        },
        key);
}

QByteArray certificatePem(X509 *certificate)
{
    return pemOf([](BIO *bio, void *c) { return PEM_write_bio_X509(bio, static_cast<X509 *>(c)); }, certificate);
}

void addExtension(X509 *certificate, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context tells OpenSSL whose data to use: "hash" is computed from the subject's public
    // key, and "keyid" is taken from the issuer's subject key identifier.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension && X509_add_ext(certificate, extension, -1) == 1, "extension");
    // X509_add_ext() stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
}

// A certificate for `key` named `commonName`, issued by `issuer` (itself when null)
// (the caller signs it).
X509 *makeCertificate(EVP_PKEY *key, const char *commonName, X509 *issuer, long serial)
{
    X509 *certificate = X509_new();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    check(certificate && X509_set_version(certificate, 2) == 1, "certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Validity starts an hour ago, so a small clock difference does not make the certificate "not
    // yet valid"; it ends seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 7L * 24 * 3600);
    // The certificate takes its own reference to the key, so the caller still frees `key`.
    X509_set_pubkey(certificate, key);
    X509_NAME *name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(commonName), -1, -1,
                               0);
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
    return certificate;
}

} // namespace

QSslConfiguration serverConfiguration(const PemPair &pair)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate(pair.certificate));
    // The algorithm has to match the key in the PEM text; an EC key read as RSA would give a null
    // QSslKey.
    configuration.setPrivateKey(QSslKey(pair.key, QSsl::Ec));
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

QByteArray fingerprintOf(const PemPair &pair)
{
    return qb::fingerprintText(QSslCertificate(pair.certificate).digest(QCryptographicHash::Sha256));
}

// Keeps the OpenSSL types out of the header. TestCa owns both pointers and frees them in its
// destructor. The CA's own certificate has serial 1, so issued ones get 2, 3 and so on, which
// keeps serials unique per issuer.
struct TestCa::Parts {
    EVP_PKEY *key = nullptr;
    X509 *certificate = nullptr;
    mutable long serial = 2;
};

PemPair selfSignedPair(const QByteArray &commonName)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    check(key, "key");
    X509 *certificate = makeCertificate(key, commonName.constData(), nullptr, 1);
    // X509_sign() returns the signature's size, not 1, on success, hence the comparison with 0.
    check(X509_sign(certificate, key, EVP_sha256()) > 0, "sign");
    PemPair pair{certificatePem(certificate), keyPem(key)};
    X509_free(certificate);
    EVP_PKEY_free(key);
    return pair;
}

TestCa::TestCa()
    : m_parts(std::make_unique<Parts>())
{
    m_parts->key = EVP_EC_gen("P-256");
    check(m_parts->key, "CA key");
    m_parts->certificate = makeCertificate(m_parts->key, "Quillbox Test CA", nullptr, 1);
    addExtension(m_parts->certificate, m_parts->certificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(m_parts->certificate, m_parts->certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be present before issue() is called, since the "keyid" extension there refers to this
    // identifier.
    addExtension(m_parts->certificate, m_parts->certificate, NID_subject_key_identifier, "hash");
    check(X509_sign(m_parts->certificate, m_parts->key, EVP_sha256()) > 0, "CA sign");
}

TestCa::~TestCa()
{
    X509_free(m_parts->certificate);
    EVP_PKEY_free(m_parts->key);
}

QByteArray TestCa::certificatePem() const
{
    // Without the `::`, the name would resolve to this member function, which takes no argument.
    return ::certificatePem(m_parts->certificate);
}

PemPair TestCa::issue(const QByteArray &subjectAltName) const
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    check(key, "key");
    X509 *certificate = makeCertificate(key, "Quillbox test server", m_parts->certificate, m_parts->serial++);
    // The issuer passed here is the CA, and the CA's key signs below; the new key only goes into
    // the certificate and the returned pair.
    addExtension(certificate, m_parts->certificate, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, m_parts->certificate, NID_ext_key_usage, "serverAuth");
    addExtension(certificate, m_parts->certificate, NID_subject_alt_name, subjectAltName.constData());
    addExtension(certificate, m_parts->certificate, NID_authority_key_identifier, "keyid");
    check(X509_sign(certificate, m_parts->key, EVP_sha256()) > 0, "sign");
    PemPair pair{::certificatePem(certificate), keyPem(key)};
    X509_free(certificate);
    EVP_PKEY_free(key);
    return pair;
}
