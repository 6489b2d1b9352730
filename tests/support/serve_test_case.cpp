/*
 * Prepares the files a server test needs: initTestCase() makes the password file once, then init()
 * gives each test function its folder and starting files. serveArguments() relies on both having
 * run.
 */
#include "support/serve_test_case.h"

#include "support/file_helpers.h"
#include "support/serve_process.h"

#include <QDir>
#include <QFile>
#include <QTest>

ServeTestCase::ServeTestCase(Files files)
    : m_files(std::move(files))
{
}

QStringList ServeTestCase::serveArguments() const
{
    // With port 0 the system picks the port, which ServeProcess::start() reads back from the log.
    return {"serve", "--password-file", m_passwordFile, "--listen", "127.0.0.1", "--port", "0", "--folder", m_folder};
}

QStringList ServeTestCase::folderEntries() const
{
    return QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

void ServeTestCase::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_passwordFile = m_dir.filePath("passwd");
    QVERIFY(makePasswordFile(m_passwordFile, "alice", "correct horse"));
}

void ServeTestCase::init()
{
    // This file lies outside the served folder, so a new folder alone would not clear it.
    QFile::remove(m_dir.filePath("quillbox-serve.state"));
    m_folder = m_dir.filePath(QStringLiteral("files-%1").arg(QTest::currentTestFunction()));
    QVERIFY(QDir().mkpath(m_folder));
    for (const auto &[name, contents] : m_files)
        writeFile(file(name), contents);
}
