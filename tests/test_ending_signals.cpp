// The real program ended from outside: SIGTERM (log-off, shutdown), SIGHUP (a closed
// terminal) and SIGINT (Ctrl+C) save the account list as a close does, then the
// program ends with 0. A copy of the program runs in a temporary folder, so that its
// account file beside it lands there too.
#include "support/file_helpers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

namespace {

// Whether the process handles every one of the three signals yet: the program
// installs its handlers at start, and a signal sent before would end it at once.
bool handlesEndingSignals(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:")) {
            bool ok = false;
            const qulonglong caught = line.mid(7).trimmed().toULongLong(&ok, 16);
            const qulonglong wanted = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGHUP - 1)) | (1ULL << (SIGINT - 1));
            return ok && (caught & wanted) == wanted;
        }
    }
    return false;
}

} // namespace

class TestEndingSignals : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QFile::copy(QStringLiteral(QUILLBOX_PATH), m_dir.filePath(QStringLiteral("quillbox"))));
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("runtime")));
        QVERIFY(QFile::setPermissions(m_dir.filePath(QStringLiteral("runtime")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void savesThenEnds_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("writable");
        QTest::newRow("SIGTERM") << int(SIGTERM) << true;
        QTest::newRow("SIGHUP") << int(SIGHUP) << true;
        QTest::newRow("SIGINT") << int(SIGINT) << true;
        // A file that can't be written doesn't keep the program from ending: the error
        // goes to standard error, as nobody may be there to see a box.
        QTest::newRow("SIGTERM, read-only file") << int(SIGTERM) << false;
    }
    void savesThenEnds()
    {
        QFETCH(int, signalNumber);
        QFETCH(bool, writable);
        const QString accountFile = m_dir.filePath(QStringLiteral("quillbox.ini"));
        const QByteArray before = "[general]\r\nnum_of_accounts=1\r\n[account_1]\r\nhostname=h.example\r\n"
                                  "password=typed by hand\r\n; a note\r\n";
        QFile::remove(accountFile);
        writeFile(accountFile, before);
        QVERIFY(QFile::setPermissions(accountFile, writable ? QFile::ReadOwner | QFile::WriteOwner : QFile::ReadOwner));

        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("runtime")));
        environment.insert(QStringLiteral("TEMP"), m_dir.path());
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(m_dir.path());
        program.start(m_dir.filePath(QStringLiteral("quillbox")), {});
        QVERIFY(program.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(handlesEndingSignals(program.processId()), 30000);
        // Handled between two events: the window is up by then.
        QCOMPARE(::kill(pid_t(program.processId()), signalNumber), 0);
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);

        const QByteArray after = readFile(accountFile);
        const QByteArray errors = program.readAllStandardError();
        if (writable) {
            // The hand-typed password is protected by the save; the rest stays as it was.
            QVERIFY(!after.contains("typed by hand"));
            QVERIFY(after.contains("\r\npassword=qbx1:"));
            QVERIFY(after.startsWith("[general]\r\nnum_of_accounts=1\r\n[account_1]\r\nhostname=h.example\r\n"));
            QVERIFY(after.endsWith("\r\n; a note\r\n"));
            QVERIFY2(!errors.contains("Unable"), errors.constData());
        } else {
            QCOMPARE(after, before);
            QVERIFY2(errors.contains("Quillbox client: Unable to write to " + QFile::encodeName(accountFile) + "."),
                     errors.constData());
        }
    }
};

QTEST_GUILESS_MAIN(TestEndingSignals)
#include "test_ending_signals.moc"
