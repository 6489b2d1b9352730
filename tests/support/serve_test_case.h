#pragma once
// What the tests of the quillbox-serve program share: a temporary folder for the test
// program, a password file in it for user "alice" with password "correct horse", and
// for each test function a folder of its own to serve, holding the files the test
// case starts every test with. Each test is a server of its own: nothing is out from
// an earlier one.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <utility>

class ServeTestCase : public QObject {
    Q_OBJECT

protected:
    using Files = QList<std::pair<QString, QByteArray>>;
    // `files` (name, contents) are written into each test's folder.
    explicit ServeTestCase(Files files);

    // The served folder's file `name`.
    QString file(const QString &name) const { return m_folder + "/" + name; }
    // serve on an ephemeral port of 127.0.0.1, with the password file and the folder.
    QStringList serveArguments() const;
    // What the served folder holds, hidden files included, by name.
    QStringList folderEntries() const;

    QTemporaryDir m_dir;
    QString m_passwordFile;
    QString m_folder;

private slots:
    void initTestCase();
    void init();

private:
    Files m_files;
};
