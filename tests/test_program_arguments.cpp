// Every program answers --help and --version on standard output with exit code 0, with
// no display and without opening a window; the version is the project's.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// The program with nothing of this process's environment: no display, no settings.
Run run(const QString &program, const QStringList &arguments, const QString &home)
{
    QProcess process;
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(20000))
        process.kill();
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

} // namespace

class TestProgramArguments : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_home;

private slots:
    void answers_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("firstLine"); // of the output; "%1" the program's name
        const QByteArray version = "%1 " QUILLBOX_VERSION;
        const QString programs[] = {QStringLiteral(QUILLBOX_PATH), QStringLiteral(QUILLBOX_SERVE_PATH),
                                    QStringLiteral(QUILLBOX_ADD_ACCOUNT_PATH),
                                    QStringLiteral(QUILLBOX_TERMINAL_EDITOR_PATH)};
        for (const QString &program : programs) {
            const QByteArray name = QFileInfo(program).fileName().toUtf8();
            QTest::newRow(name + " --help") << program << QStringList{QStringLiteral("--help")} << QByteArray("Usage:");
            QTest::newRow(name + " --version")
                << program << QStringList{QStringLiteral("--version")} << QByteArray(version).replace("%1", name);
        }
        // quillbox has no other arguments: they are ignored, wherever the answer's stands.
        QTest::newRow("quillbox, among others")
            << programs[0] << QStringList{QStringLiteral("-x"), QStringLiteral("--version"), QStringLiteral("file")}
            << QByteArray("quillbox " QUILLBOX_VERSION);
        QTest::newRow("quillbox-serve serve --help")
            << programs[1] << QStringList{QStringLiteral("serve"), QStringLiteral("--help")} << QByteArray("Usage:");
    }
    void answers()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, firstLine);
        const Run result = run(program, arguments, m_home.path());
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.out.startsWith(firstLine + '\n') || result.out.startsWith(firstLine + ' '),
                 result.out.constData());
        QCOMPARE(result.err, QByteArray());
        // No window, so no account file either.
        QVERIFY(QDir(m_home.path()).isEmpty());
    }

    // A command line that can't be used gets the usage on standard error, and 2.
    void wrongUse_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("quillbox-terminal-editor without a file")
            << QStringLiteral(QUILLBOX_TERMINAL_EDITOR_PATH) << QStringList();
        QTest::newRow("quillbox-terminal-editor with two files")
            << QStringLiteral(QUILLBOX_TERMINAL_EDITOR_PATH) << QStringList{QStringLiteral("a"), QStringLiteral("b")};
        QTest::newRow("quillbox-add-account without its arguments")
            << QStringLiteral(QUILLBOX_ADD_ACCOUNT_PATH) << QStringList{QStringLiteral("file.ini")};
    }
    void wrongUse()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        const Run result = run(program, arguments, m_home.path());
        QCOMPARE(result.exitCode, 2);
        QCOMPARE(result.out, QByteArray());
        QVERIFY2(result.err.startsWith("Usage: "), result.err.constData());
    }
};

QTEST_GUILESS_MAIN(TestProgramArguments)
#include "test_program_arguments.moc"
