// The demo's account and its server's password file stay in step: made together at
// the first run, and when the demo folder goes (rm -rf build/demo) while the account
// file stays, the demo account gets the new password instead of keeping the old one,
// which the new server would turn away. Other accounts are left as they are.
#include "accounts/account_file.h"
#include "platform/password_protection.h"
#include "server/password_file.h"
#include "support/file_helpers.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestDemoAccount : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // The demo script as scripts/run.sh runs it, with this test's folders.
    bool runDemoAccount()
    {
        QProcess script;
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        environment.insert(QStringLiteral("HOME"), path("home"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
        script.setProcessEnvironment(environment);
        script.start(QStringLiteral("bash"),
                     {QStringLiteral(QUILLBOX_DEMO_ACCOUNT_SCRIPT), QStringLiteral(QUILLBOX_PROGRAM_FOLDER),
                      path("quillbox.ini"), path("demo"), QStringLiteral("45499"), QStringLiteral("/bin/true")});
        if (!script.waitForFinished(60000) || script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0) {
            qWarning("demo-account.sh: %s", script.readAllStandardError().constData());
            return false;
        }
        return true;
    }

    std::vector<qb::Account> accounts() const
    {
        return qb::loadAccountFile(path("quillbox.ini"), qb::PasswordProtection(path("config/quillbox/key")));
    }

    // Whether the password file lets the demo account's user and password in.
    bool demoAccountLogsIn() const
    {
        for (const qb::Account &account : accounts()) {
            if (account.user != QLatin1String("demo"))
                continue;
            const qb::Result<qb::serve::PasswordFile> passwords =
                qb::serve::PasswordFile::load(QFile::encodeName(path("demo/passwd")));
            return passwords && passwords->verify("demo", account.password);
        }
        return false;
    }

private slots:
    void passwordsStayInStep()
    {
        QVERIFY(runDemoAccount());
        QCOMPARE(accounts().size(), size_t(1));
        QVERIFY(demoAccountLogsIn());
        const QByteArray first = readFile(path("quillbox.ini"));

        // Both there: nothing changes.
        QVERIFY(runDemoAccount());
        QCOMPARE(readFile(path("quillbox.ini")), first);

        // The user adds an account of their own; then the demo folder goes.
        std::vector<qb::Account> withMine = accounts();
        withMine.push_back(qb::Account{"files.example", "4006", "carol", "mine", "gedit --wait"});
        qb::saveAccountFile(path("quillbox.ini"), withMine, qb::PasswordProtection(path("config/quillbox/key")));
        QVERIFY(QDir(path("demo")).removeRecursively());
        QVERIFY(runDemoAccount());
        const std::vector<qb::Account> after = accounts();
        QCOMPARE(after.size(), size_t(2));
        QVERIFY(demoAccountLogsIn());
        QVERIFY(std::any_of(after.begin(), after.end(), [](const qb::Account &account) {
            return account.user == QLatin1String("carol") && account.password == QLatin1String("mine");
        }));
    }
};

QTEST_GUILESS_MAIN(TestDemoAccount)
#include "test_demo_account.moc"
