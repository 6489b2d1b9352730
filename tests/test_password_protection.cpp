#include "platform/password_protection.h"
#include "platform/platform_error.h"

#include "support/file_helpers.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <sys/stat.h>

class TestPasswordProtection : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString keyPath(const QString &name) const { return m_dir.filePath(name + "/quillbox/key"); }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::newRow("word") << QByteArray("replacemenowok");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("blanks and quotes") << QByteArray(" \"it's\" = ;[x] ");
        QTest::newRow("UTF-8") << QByteArray("p\xc3\xa4ss \xe2\x82\xac \xf0\x9f\x94\x91");
        QTest::newRow("long") << QByteArray(5000, 'x');
        QTest::newRow("looks protected") << QByteArray("qbx1");
        // The exact bytes come back: none is taken for a byte-order mark or decoded.
        QTest::newRow("U+FEFF first") << QByteArray("\xEF\xBB\xBFsecret");
        QTest::newRow("cp1252, not UTF-8") << QByteArray("p\xE4ss");
    }
    void roundTrip()
    {
        QFETCH(QByteArray, plain);
        const qb::PasswordProtection protection(keyPath("roundtrip"));
        const QByteArray stored = protection.protect(plain);
        QVERIFY(stored.startsWith("qbx1:"));
        // In protected form: a reader without the key finds it unreadable, never a
        // password.
        QCOMPARE(qb::PasswordProtection(keyPath("roundtrip-keyless")).unprotect(stored), std::nullopt);
        // Safe for the INI format: no blanks, quotes, line breaks or non-ASCII.
        for (char c : stored)
            QVERIFY2(c > 0x20 && c < 0x7f && c != '"' && c != '\'', stored.constData());
        QCOMPARE(protection.unprotect(stored), plain);
        // A second object reads the same key from the file.
        QCOMPARE(qb::PasswordProtection(keyPath("roundtrip")).unprotect(stored), plain);
    }

    void freshNonceEachTime()
    {
        const qb::PasswordProtection protection(keyPath("nonce"));
        const QByteArray first = protection.protect("secret");
        const QByteArray second = protection.protect("secret");
        QVERIFY(first != second);
        QCOMPARE(protection.unprotect(first), QByteArray("secret"));
        QCOMPARE(protection.unprotect(second), QByteArray("secret"));
    }

    // Anything not in the protected form is the password itself, hand-typed text
    // that only begins like it included.
    void plainPassesThrough_data()
    {
        QTest::addColumn<QByteArray>("stored");
        const QByteArray box = qb::PasswordProtection(keyPath("sample")).protect("secret");
        QTest::newRow("hand-typed") << QByteArray("hunter2");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("prefix not at start") << QByteArray(" qbx1:AAAA");
        QTest::newRow("other case prefix") << QByteArray("QBX1:AAAA");
        QTest::newRow("prefix only") << QByteArray("qbx1:");
        QTest::newRow("prefix and a word") << QByteArray("qbx1:my password");
        QTest::newRow("too short for a box") << "qbx1:" + QByteArray(52, 'A');
        QTest::newRow("not base64") << "qbx1:" + QByteArray(55, 'A') + "!";
        QTest::newRow("base64 without padding") << box.chopped(1) + "A";
        QTest::newRow("non-canonical padding bits") << QByteArray(box).replace(box.size() - 2, 1, "z");
        QTest::newRow("box with text after it") << box + " x";
        QTest::newRow("non-ASCII") << "qbx1:" + QByteArray(55, 'A') + "\xC3\x84";
        QTest::newRow("U+FEFF before a box") << "\xEF\xBB\xBF" + box;
        QTest::newRow("cp1252") << QByteArray("j\xFCrgen");
    }
    void plainPassesThrough()
    {
        QFETCH(QByteArray, stored);
        const QString path = keyPath("plain");
        const qb::PasswordProtection protection(path);
        QCOMPARE(protection.unprotect(stored), std::optional<QByteArray>(stored));
        QVERIFY(!QFile::exists(path));
    }

    // A protected value this user's key can't open is unreadable, never a password.
    void unopenableIsUnreadable()
    {
        const qb::PasswordProtection mine(keyPath("mine"));
        const qb::PasswordProtection theirs(keyPath("theirs"));
        const QByteArray stored = mine.protect("secret");

        QCOMPARE(theirs.unprotect(stored), std::nullopt); // another user's key
        QVERIFY(!QFile::exists(keyPath("theirs")));       // reading never creates a key
        QCOMPARE(theirs.unprotect(stored), std::nullopt); // and keeps failing the same way

        // A box changed in its middle is still in the protected form, and fails to open.
        QByteArray damaged = stored;
        damaged[30] = damaged[30] == 'A' ? 'B' : 'A';
        QCOMPARE(mine.unprotect(damaged), std::nullopt);
    }

    void keyFileCreatedPrivately()
    {
        const QString path = keyPath("modes");
        const qb::PasswordProtection protection(path);
        QVERIFY(!QFile::exists(path));
        protection.protect("x");
        QCOMPARE(QFileInfo(path).size(), 32);
        QCOMPARE(permissionBits(path), mode_t(0600));
        QCOMPARE(permissionBits(QFileInfo(path).absolutePath()), mode_t(0700));
        // Only the key is left in the folder: the temporary file it was written to is gone.
        QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList{"key"});
    }

    void racingInstancesShareOneKey()
    {
        // Several instances creating the key at the same moment must all end up with
        // the one key that is in the file.
        constexpr int instances = 6;
        for (int round = 0; round < 20; ++round) {
            const QString path = keyPath(QString("race%1").arg(round));
            std::vector<std::unique_ptr<qb::PasswordProtection>> protections;
            for (int i = 0; i < instances; ++i)
                protections.push_back(std::make_unique<qb::PasswordProtection>(path));
            std::vector<QByteArray> stored(instances);
            std::atomic<int> ready{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < instances; ++i) {
                threads.emplace_back([&, i] {
                    ++ready;
                    while (ready < instances) {}
                    stored[std::size_t(i)] = protections[std::size_t(i)]->protect("secret");
                });
            }
            for (auto &thread : threads)
                thread.join();
            const qb::PasswordProtection reader(path);
            for (const QByteArray &value : stored)
                QCOMPARE(reader.unprotect(value), QByteArray("secret"));
            QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList{"key"});
        }
    }

    void existingKeyIsKeptAndUsed()
    {
        const QString path = keyPath("existing");
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        writeFile(path, QByteArray(32, 'k'));

        const QByteArray stored = qb::PasswordProtection(path).protect("secret");
        QCOMPARE(readFile(path), QByteArray(32, 'k'));
        QCOMPARE(qb::PasswordProtection(path).unprotect(stored), QByteArray("secret"));
    }

    // A key file that can't be used is never written over: the next protect() moves
    // it aside and makes a new key. Until then values read as unreadable.
    void damagedKeyFileIsSetAside()
    {
        const QString path = keyPath("short");
        const QString folder = QFileInfo(path).absolutePath();
        const QByteArray sealedBefore = qb::PasswordProtection(path).protect("old secret");
        writeFile(path, "too short");

        const qb::PasswordProtection protection(path);
        QCOMPARE(protection.keyFileProblem(), std::optional<QString>("it does not hold a 32-byte key"));
        QCOMPARE(protection.unprotect(sealedBefore), std::nullopt);
        QCOMPARE(QFile(path).size(), qint64(9)); // reading changes nothing

        const QByteArray sealed = protection.protect("secret");
        QCOMPARE(QFileInfo(path).size(), 32);
        QCOMPARE(permissionBits(path), mode_t(0600));
        QCOMPARE(protection.keyFileProblem(), std::nullopt);
        QCOMPARE(qb::PasswordProtection(path).unprotect(sealed), std::optional<QByteArray>("secret"));
        const QStringList aside = QDir(folder).entryList({"key.damaged-*"}, QDir::Files | QDir::Hidden);
        QCOMPARE(aside.size(), 1);
        QCOMPARE(readFile(folder + "/" + aside.first()), QByteArray("too short"));
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 2);
    }

    void uncreatableKeyIsAnError()
    {
        // A plain file where the key's folder should be: no folder can be made there,
        // whatever the user's rights.
        writeFile(m_dir.filePath("blocked"), {});
        const qb::PasswordProtection protection(m_dir.filePath("blocked/quillbox/key"));
        QVERIFY_THROWS_EXCEPTION(qb::PlatformError, protection.protect("secret"));
        QCOMPARE(protection.unprotect("plain"), std::optional<QByteArray>("plain"));
    }

    void defaultKeyFilePath()
    {
        const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
        const QByteArray home = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(m_dir.filePath("home")));

        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath("config")));
        QCOMPARE(qb::PasswordProtection::defaultKeyFilePath(), m_dir.filePath("config/quillbox/key"));
        qputenv("XDG_CONFIG_HOME", "");
        QCOMPARE(qb::PasswordProtection::defaultKeyFilePath(), m_dir.filePath("home/.config/quillbox/key"));
        qputenv("XDG_CONFIG_HOME", "relative/config");
        QCOMPARE(qb::PasswordProtection::defaultKeyFilePath(), m_dir.filePath("home/.config/quillbox/key"));

        qputenv("XDG_CONFIG_HOME", xdg);
        qputenv("HOME", home);
    }
};

QTEST_GUILESS_MAIN(TestPasswordProtection)
#include "test_password_protection.moc"
