// The key and certificate quillbox-serve --tls presents: the pair made on first use
// and kept, the user's own pair, and the files that are refused.
#include "server/tls_identity.h"

#include "support/file_helpers.h"
#include "support/test_certificates.h"

#include "base/fingerprint.h"

#include <QtTest>

#include <QSslCertificate>
#include <QSslKey>

#include <sys/stat.h>

using namespace qb::serve;
using qb::Result;

namespace {

// The permission, set-id and sticky bits without the file type. A failed stat gives 0, which can't
// equal the 0600 the test expects.
mode_t modeOf(const QByteArray &path)
{
    struct stat info {};
    return stat(path.constData(), &info) == 0 ? info.st_mode & 07777 : mode_t(0);
}

// Sets the mode outright after writing, so the umask has no say in it: 0600 by default, and 0600 |
// 0004 = 0604 when `extra` is ReadOther.
void writePrivate(const QString &path, const QByteArray &bytes, QFile::Permissions extra = {})
{
    writeFile(path, bytes);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | extra);
}

} // namespace

// Runs the identity functions on real files in one temporary folder: a pair made and then loaded
// again, a pair issued by a test CA, pairs that are refused, and a key without its certificate.
// The success cases pass the loaded identity on to serverTlsConfiguration to see what a connection
// would present; the failure cases compare the whole reason, paths included. A failed check leaves
// the slot at once, so a Result is dereferenced only after it was found to hold a value.
class TestServeTlsIdentity : public QObject {
    Q_OBJECT

private:
    // Shared by all slots and removed with the object, so each slot needs file names of its own.
    QTemporaryDir m_dir;

    QByteArray path(const QString &name) const { return QFile::encodeName(m_dir.filePath(name)); }

private slots:
    void madeOnFirstUseThenKept()
    {
        const TlsFiles files = madeTlsFiles(path("passwd"));
        QCOMPARE(files.certificate, path("quillbox-serve.crt"));
        QCOMPARE(files.key, path("quillbox-serve.key"));

        // Neither file exists yet, so this call has to make both.
        const Result<MadeOrLoaded> first = loadOrMakeTlsIdentity(files, "files.example");
        QVERIFY2(first, first.reason().constData());
        QVERIFY(first->made);
        QCOMPARE(modeOf(files.key), mode_t(0600));
        QCOMPARE(modeOf(files.certificate), mode_t(0600));

        // What the client will see: the certificate's own SHA-256 digest.
        const QSslCertificate certificate(readFile(QFile::decodeName(files.certificate)), QSsl::Pem);
        QVERIFY(!certificate.isNull());
        QCOMPARE(certificate.subjectInfo(QSslCertificate::CommonName), QStringList{"files.example"});
        QCOMPARE(first->identity.fingerprint, qb::fingerprintText(certificate.digest(QCryptographicHash::Sha256)));
        // A SHA-256 digest has 32 bytes: 64 hex digits and 31 separators between the pairs make 95
        // characters.
        QCOMPARE(first->identity.fingerprint.size(), 95);
        QCOMPARE(certificateFingerprint(files.certificate).reason(), QByteArray());
        QCOMPARE(*certificateFingerprint(files.certificate), first->identity.fingerprint);

        // A pair made anew would have another fingerprint, so an equal one shows that the kept
        // pair was loaded.
        const Result<MadeOrLoaded> again = loadOrMakeTlsIdentity(files, "files.example");
        QVERIFY2(again, again.reason().constData());
        QVERIFY(!again->made);
        QCOMPARE(again->identity.fingerprint, first->identity.fingerprint);

        const QSslConfiguration configuration = serverTlsConfiguration(again->identity);
        QCOMPARE(configuration.protocol(), QSsl::TlsV1_2OrLater);
        QCOMPARE(configuration.localCertificate(), certificate);
        QVERIFY(!configuration.privateKey().isNull());
    }

    // A CA-issued certificate followed by its chain in one file.
    void ownPairWithItsChain()
    {
        const TestCa ca;
        const PemPair pair = ca.issue("DNS:files.example");
        // The server's own certificate goes first and its issuer after it, the order in which TLS
        // presents a chain.
        writeFile(m_dir.filePath("own.crt"), pair.certificate + ca.certificatePem());
        writePrivate(m_dir.filePath("own.key"), pair.key, QFile::ReadGroup); // a group such as ssl-cert may read it
        const Result<TlsIdentity> identity = loadTlsIdentity({path("own.crt"), path("own.key")});
        QVERIFY2(identity, identity.reason().constData());
        const QSslConfiguration configuration = serverTlsConfiguration(*identity);
        QCOMPARE(configuration.localCertificateChain().size(), 2);
        // The fingerprint is that of the first certificate alone; the CA's, later in the file, has
        // no part in it.
        QCOMPARE(identity->fingerprint,
                 qb::fingerprintText(QSslCertificate(pair.certificate).digest(QCryptographicHash::Sha256)));
    }

    void unusablePairsAreRefused_data()
    {
        QTest::addColumn<QByteArray>("certificate");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<bool>("keyForAll");
        QTest::addColumn<QString>("reason"); // with %c for the certificate's path, %k for the key's
        const PemPair pair = selfSignedPair("one");
        const PemPair other = selfSignedPair("two");
        // Certificate and key match here, so only the mode can be the reason. Reading by the group
        // (0640) is accepted in ownPairWithItsChain.
        QTest::newRow("key readable by all") << pair.certificate << pair.key << true
                                             << "%k: other users can read the key (mode 0604); make it private with: "
                                                "chmod 600 %k";
        // Each half is well formed by itself; only holding the key against the certificate shows
        // the mismatch.
        QTest::newRow("key of another certificate")
            << pair.certificate << other.key << false << "%k: not the key of the certificate in %c";
        QTest::newRow("not a certificate")
            << QByteArray("hello\n") << pair.key << false << "%c: not a certificate in PEM form (no start line)";
        // This is PEM, but of the wrong kind. The words in brackets are compared as well, so a
        // change in their wording fails the row.
        QTest::newRow("not a key") << pair.certificate << pair.certificate << false
                                   << "%k: not a private key in PEM form without a passphrase (unsupported)";
    }
    void unusablePairsAreRefused()
    {
        QFETCH(QByteArray, certificate);
        QFETCH(QByteArray, key);
        QFETCH(bool, keyForAll);
        QFETCH(QString, reason);
        // Gives each row its own files in the shared folder: "not a key" becomes not-a-key.crt and
        // not-a-key.key.
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
        const TlsFiles files{path(tag + ".crt"), path(tag + ".key")};
        writeFile(QFile::decodeName(files.certificate), certificate);
        writePrivate(QFile::decodeName(files.key), key, keyForAll ? QFile::ReadOther : QFile::Permissions());
        const Result<TlsIdentity> identity = loadTlsIdentity(files);
        QVERIFY(!identity);
        // replace() changes the string it is called on, hence the copy, and it fills in every
        // occurrence: the first row names the key's path twice.
        QCOMPARE(QString::fromUtf8(identity.reason()),
                 QString(reason)
                     .replace("%c", QFile::decodeName(files.certificate))
                     .replace("%k", QFile::decodeName(files.key)));
    }

    // Half a pair is not made whole: the key may still be wanted.
    void halfAPairIsLeftAlone()
    {
        // A folder apart, because madeOnFirstUseThenKept leaves a pair with these same file names
        // in the main one.
        QVERIFY(QDir(m_dir.path()).mkdir("half"));
        const TlsFiles files = madeTlsFiles(path("half/passwd"));
        writePrivate(QFile::decodeName(files.key), "a key\n");
        const Result<MadeOrLoaded> made = loadOrMakeTlsIdentity(files, "h");
        QVERIFY(!made);
        QCOMPARE(made.reason(),
                 files.certificate + " is missing while " + files.key + " exists; remove it to have a new pair made");
        QCOMPARE(readFile(QFile::decodeName(files.key)), QByteArray("a key\n"));
        QVERIFY(!QFile::exists(QFile::decodeName(files.certificate)));

        const Result<QByteArray> none = certificateFingerprint(path("half/none.crt"));
        QCOMPARE(none.reason(), path("half/none.crt") + ": No such file or directory");
    }
};

// No GUI application is needed. The .moc file is included below because the Q_OBJECT class is
// defined in this .cpp.
QTEST_GUILESS_MAIN(TestServeTlsIdentity)
#include "test_serve_tls_identity.moc"
