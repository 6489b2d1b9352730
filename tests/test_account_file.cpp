/*
 * Tests how the program finds, reads and writes the ini file that holds its accounts. The cases
 * start with the choice of path, first as plain logic and then on a real folder. They go on to
 * loading odd or damaged content, then to saving and loading again, with the written bytes
 * compared as well as the accounts. Files go into one temporary folder, and most saves and loads
 * share one password protection whose key path lies in that folder too. That works only because
 * the configuration home is redirected before the key path is asked for.
 */
#include "accounts/account_file.h"
#include "platform/platform_error.h"

#include "support/file_helpers.h"

#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using qb::Account;

namespace {

// What the loader must give for each key a section lacks, and for a whole account when there is no
// usable count. Several tests compare with these exact values, so a changed default in the loader
// has to be changed here too.
const Account defaultAccount{"localhost", "4006", "someone", "replacemenowok", "c:\\windows\\notepad.exe"};

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus "_data". All tests share one object, so whatever a test changes outside its own files stays
// changed for the next.
class TestAccountFile : public QObject {
    Q_OBJECT
private:
    // Deleted with its content when the test object goes. Tests that take write permission from a
    // folder in it give it back, or the removal could fail.
    QTemporaryDir m_dir;
    QByteArray m_previousConfigHome;
    // A pointer, because it can be built only once initTestCase() has set the environment its key
    // path comes from.
    std::unique_ptr<qb::PasswordProtection> m_protection;
    // Goes up for each path handed out and is never reset, so no test or data row meets files left
    // by another.
    int m_count = 0;

    // Only makes a name, quillbox1.ini for the first call; the file itself doesn't exist until
    // something writes it.
    QString newPath() { return m_dir.filePath(QString("quillbox%1.ini").arg(++m_count)); }
    std::vector<Account> loadFrom(const QByteArray &content)
    {
        const QString path = newPath();
        writeFile(path, content);
        return qb::loadAccountFile(path, *m_protection);
    }
    // The file's lines with every password value replaced by "<protected>" once it
    // has been checked to be in protected form.
    static QByteArrayList linesWithPasswordsMasked(const QString &path)
    {
        // Splitting at the line feed gives one last empty element for a file that ends in a
        // newline, so expected lists end in "". A CR would stay on its line.
        QByteArrayList lines = readFile(path).split('\n');
        for (QByteArray &line : lines) {
            // A password that was written in plain text doesn't match the prefix, keeps its line
            // as it is and so fails the caller's comparison.
            if (line.startsWith("password=qbx1:"))
                line = "password=<protected>";
        }
        return lines;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_previousConfigHome = qgetenv("XDG_CONFIG_HOME");
        // Must come before the next line: the default key path is worked out from this variable,
        // and without the redirect the tests would use the key of whoever runs them.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath("config")));
        m_protection = std::make_unique<qb::PasswordProtection>(qb::PasswordProtection::defaultKeyFilePath());
        // Proves that the redirect took effect, not just that the variable was set. A failure here
        // makes Qt Test skip all the tests.
        QVERIFY(qb::PasswordProtection::defaultKeyFilePath().startsWith(m_dir.path()));
    }
    void cleanupTestCase() { qputenv("XDG_CONFIG_HOME", m_previousConfigHome); }

    void path_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no dot") << "/opt/qb/quillbox"
                                << "/opt/qb/quillbox.ini";
        QTest::newRow("extension") << "/opt/qb/quillbox.exe"
                                   << "/opt/qb/quillbox.ini";
        // Only the text after the last dot is replaced: "quill.box.bin" keeps "quill.box" and gets
        // ".ini".
        QTest::newRow("last dot only") << "/opt/qb/quill.box.bin"
                                       << "/opt/qb/quill.box.ini";
        // The dot must be looked for in the file name alone. Cutting at the last dot of the whole
        // path would give "/opt/my.ini".
        QTest::newRow("dot in folder only") << "/opt/my.app/quillbox"
                                            << "/opt/my.app/quillbox.ini";
        // The dot is the first character of the name, so everything after it counts as extension
        // and only ".ini" is left.
        QTest::newRow("name is all extension") << "/opt/qb/.quillbox"
                                               << "/opt/qb/.ini";
        QTest::newRow("relative") << "quillbox"
                                  << "quillbox.ini";
    }
    void path()
    {
        QFETCH(QString, executable);
        QFETCH(QString, expected);
        QCOMPARE(qb::accountFilePath(executable), expected);
    }

    // The choice itself, for every state of the program's folder.
    void location_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<bool>("fileExists");
        // Matters only when fileExists is true; rows without a file pass true here and still
        // differ in their result by the folder.
        QTest::addColumn<bool>("fileUsable");
        QTest::addColumn<bool>("folderWritable");
        QTest::addColumn<bool>("configFileExists");
        QTest::addColumn<QString>("expected");
        // Where the accounts are loaded from, while "expected" is where they are saved. The two
        // differ in one row only, the installed program with a usable earlier file.
        QTest::addColumn<QString>("readFrom");
        const QString own = "/home/ann/apps/quillbox";
        const QString beside = "/home/ann/apps/quillbox.ini";
        const QString inConfig = "/home/ann/.config/quillbox/quillbox.ini";
        QTest::newRow("own copy, first run") << own << false << true << true << false << beside << beside;
        // A usable file beside the program wins even when the configuration folder has one too.
        QTest::newRow("own copy, file there") << own << true << true << true << true << beside << beside;
        // Whether the folder can be written counts only when a new file has to be made there. A
        // usable file that is already there is kept in use.
        QTest::newRow("read-only folder, file there") << own << true << true << false << false << beside << beside;
        QTest::newRow("read-only folder, no file") << own << false << true << false << false << inConfig << inConfig;
        // A file of another user that this user can't read or write: the user's own.
        QTest::newRow("another user's file") << own << true << false << true << false << inConfig << inConfig;
        // Installed: never a file in a system folder, even where it can be written (root).
        QTest::newRow("installed") << "/usr/bin/quillbox" << false << true << false << false << inConfig << inConfig;
        QTest::newRow("installed, run by root")
            << "/usr/bin/quillbox" << false << true << true << false << inConfig << inConfig;
        QTest::newRow("installed under /usr/local")
            << "/usr/local/bin/quillbox" << false << true << true << false << inConfig << inConfig;
        QTest::newRow("installed in /opt")
            << "/opt/qb/bin/quillbox" << false << true << true << false << inConfig << inConfig;
        // The file in the configuration folder has the program's usual name.
        QTest::newRow("installed, renamed")
            << "/usr/bin/qb.bin" << false << true << false << false << inConfig << inConfig;
        // A file an earlier version wrote beside the installed program is read once.
        QTest::newRow("installed, earlier file")
            << "/usr/bin/quillbox" << true << true << true << false << inConfig << "/usr/bin/quillbox.ini";
        // Once the configuration folder has a file, the earlier one is no longer read; otherwise
        // old accounts would come back over newer ones.
        QTest::newRow("installed, earlier file, own file there")
            << "/usr/bin/quillbox" << true << true << true << true << inConfig << inConfig;
        // An earlier file that can't be used is passed over for reading as well, so both paths are
        // the one in the configuration folder.
        QTest::newRow("installed, earlier file of another user")
            << "/usr/bin/quillbox" << true << false << false << false << inConfig << inConfig;
        QTest::newRow("installed in a program's own folder")
            << "/usr/libexec/qb/quillbox" << false << true << true << false << inConfig << inConfig;
        // A source tree built in /usr/src is no installed program.
        QTest::newRow("built in /usr/src") << "/usr/src/qb/build/app/quillbox" << false << true << true << false
                                           << "/usr/src/qb/build/app/quillbox.ini"
                                           << "/usr/src/qb/build/app/quillbox.ini";
        // A system folder must match from the root of the path. Finding "/usr/bin" somewhere
        // inside it is not enough.
        QTest::newRow("folder named like a system one")
            << "/home/ann/usr/bin/quillbox" << false << true << true << false << "/home/ann/usr/bin/quillbox.ini"
            << "/home/ann/usr/bin/quillbox.ini";
        // The match must end at a whole folder name: "/usrx" begins with "/usr" but is another
        // folder.
        QTest::newRow("/usrx is no system folder")
            << "/usrx/quillbox" << false << true << true << false << "/usrx/quillbox.ini"
            << "/usrx/quillbox.ini";
    }
    void location()
    {
        QFETCH(QString, executable);
        QFETCH(bool, fileExists);
        QFETCH(bool, fileUsable);
        QFETCH(bool, folderWritable);
        QFETCH(bool, configFileExists);
        QFETCH(QString, expected);
        QFETCH(QString, readFrom);
        // The state of the folder is passed in, so none of these paths need to exist and the root
        // cases run for any user. The four flags are all bool and set by position, so a swapped
        // pair would still compile. The configuration folder is given with a trailing slash, which
        // must not end up doubled in the result.
        const qb::AccountFileLocation location =
            qb::chooseAccountFile(executable, "/home/ann/.config/quillbox/",
                                  qb::ProgramFolderState{fileExists, fileUsable, folderWritable, configFileExists});
        QCOMPARE(location.path, expected);
        QCOMPARE(location.readFrom, readFrom);
    }

    // The same choice made from the folder on disk. Folders are made read-only by
    // their mode bits, which the save honours for root too.
    void locationOnDisk_data()
    {
        QTest::addColumn<QString>("besideFile"); // "" none, "file", "dangling link", "another user's"
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<bool>("inConfig");
        QTest::newRow("writable, no file") << "" << false << false;
        QTest::newRow("read-only, file there") << "file" << true << false;
        // The link itself counts as the file, though its target is missing. A check that follows
        // links would see nothing there and move to the configuration folder.
        QTest::newRow("read-only, link to a missing file") << "dangling link" << true << false;
        QTest::newRow("read-only, no file") << "" << true << true;
        // The folder is writable here, so it is the unusable file alone that sends the choice to
        // the configuration folder.
        QTest::newRow("another user's read-only file") << "another user's" << false << true;
    }
    void locationOnDisk()
    {
        QFETCH(QString, besideFile);
        QFETCH(bool, readOnly);
        QFETCH(bool, inConfig);
        // A root of its own for each row, since the checks at the end depend on whether this row
        // made the configuration folder.
        const QString root = m_dir.filePath(QString("located%1").arg(++m_count));
        const QString bin = root + "/bin";
        QVERIFY(QDir().mkpath(bin));
        if (besideFile == "file" || besideFile == "another user's")
            writeFile(bin + "/quillbox.ini", "[general]\n");
        else if (besideFile == "dangling link")
            QVERIFY(QFile::link(root + "/nowhere.ini", bin + "/quillbox.ini"));
        if (besideFile == "another user's") {
            // Mode 0600 of another owner: only root can make it, and root still can't
            // write it by its mode bits, which the save honours for root too.
            if (::geteuid() != 0)
                QSKIP("only root can give a file to another user");
            const QByteArray native = QFile::encodeName(bin + "/quillbox.ini");
            QCOMPARE(::chown(native.constData(), 4321, 4321), 0);
            QCOMPARE(::chmod(native.constData(), 0400), 0);
        }
        // Only after the file or link has been made, because nothing can be added to the folder by
        // an ordinary user from here on.
        if (readOnly)
            QCOMPARE(::chmod(QFile::encodeName(bin).constData(), 0555), 0);
        // Neither the configuration home nor its Quillbox folder exists yet.
        const QString configFolder = root + "/config/quillbox";

        const qb::AccountFileLocation location = qb::locateAccountFile(bin + "/quillbox", configFolder);
        // Restored before any result is checked: a failed check leaves the function at once, and a
        // folder left read-only would get in the way of deleting the temporary one.
        QCOMPARE(::chmod(QFile::encodeName(bin).constData(), 0755), 0);

        const QString path = location.path;
        // No row has an earlier file of an installed program, so reading and saving use the same
        // path throughout.
        QCOMPARE(location.readFrom, path);
        QCOMPARE(path, inConfig ? configFolder + "/quillbox.ini" : bin + "/quillbox.ini");
        if (inConfig) {
            // Choosing the configuration folder also creates it, with any missing parent, and both
            // must be open to their owner only.
            QCOMPARE(permissionBits(root + "/config"), mode_t(0700));
            QCOMPARE(permissionBits(configFolder), mode_t(0700));
            QVERIFY(!QFileInfo::exists(path)); // made by the first save, 0600
        } else {
            // When the file stays beside the program, nothing at all may be created in the
            // configuration home.
            QVERIFY(!QFileInfo::exists(root + "/config"));
        }
    }

    void installedCopySavesInConfigFolder()
    {
        const QString root = m_dir.filePath(QString("installed%1").arg(++m_count));
        QVERIFY(QDir().mkpath(root + "/usr/bin"));
        // The path begins with the temporary folder, so it is no system folder in spite of its
        // "/usr/bin". The read-only mode is what makes this choice fall on the configuration
        // folder.
        QCOMPARE(::chmod(QFile::encodeName(root + "/usr/bin").constData(), 0555), 0);
        const QString path = qb::locateAccountFile(root + "/usr/bin/quillbox", root + "/home/.config/quillbox").path;
        const std::vector<Account> accounts{{"h", "1", "u", "p", "e"}};
        qb::saveAccountFile(path, accounts, *m_protection);
        QCOMPARE(::chmod(QFile::encodeName(root + "/usr/bin").constData(), 0755), 0);
        QCOMPARE(permissionBits(path), mode_t(0600));
        QCOMPARE(qb::loadAccountFile(path, *m_protection), accounts);
        // Neither the choice nor the save may leave anything in the program's folder, such as a
        // file made to try whether it can be written.
        QVERIFY(QDir(root + "/usr/bin").isEmpty());
    }

    // A missing file is no error and gives one account to start from. A file that says zero
    // accounts is different and gives an empty list, see emptyListWritesCountZeroOnly().
    void missingFileGivesOneDefaultAccount()
    {
        const auto accounts = qb::loadAccountFile(m_dir.filePath("absent.ini"), *m_protection);
        QCOMPARE(accounts, std::vector<Account>{defaultAccount});
    }

    void count_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("rows");
        QTest::newRow("empty file") << QByteArray() << 1;
        // The length is given because the text holds NUL bytes: without it the array would end at
        // the first one, after 7 bytes. The literal is split after \x7f since the E of "ELF" would
        // otherwise be read as one more hex digit. The row expects 1, so the count of 3 behind the
        // binary bytes must not be used.
        QTest::newRow("binary file") << QByteArray("\x7f"
                                                   "ELF\x02\x01\x01\0\0\0[general]\nnum_of_accounts=3\n",
                                                   39)
                                     << 1;
        QTest::newRow("truncated file") << QByteArray("[general]\nnum_of_acc") << 1;
        QTest::newRow("no count") << QByteArray("[general]\nother=7\n") << 1;
        QTest::newRow("empty count") << QByteArray("[general]\nnum_of_accounts=\n") << 1;
        QTest::newRow("abc") << QByteArray("[general]\nnum_of_accounts=abc\n") << 1;
        // 99999999999 doesn't fit in 32 bits, so it counts as no number and gives the default of
        // 1. It is not cut down to the cap, unlike the last row.
        QTest::newRow("out of range") << QByteArray("[general]\nnum_of_accounts=99999999999\n") << 1;
        // A sign is taken only before decimal digits. "-0x2" is no number and gives 1, while "-5"
        // below is a number less than zero and gives 0.
        QTest::newRow("sign before hex") << QByteArray("[general]\nnum_of_accounts=-0x2\n") << 1;
        QTest::newRow("zero") << QByteArray("[general]\nnum_of_accounts=0\n") << 0;
        QTest::newRow("negative") << QByteArray("[general]\nnum_of_accounts=-5\n") << 0;
        QTest::newRow("hex 0x10") << QByteArray("[general]\nnum_of_accounts=0x10\n") << 16;
        QTest::newRow("hex $A") << QByteArray("[general]\nnum_of_accounts=$A\n") << 10;
        QTest::newRow("quoted, other case") << QByteArray("[GENERAL]\nNum_Of_Accounts = '3'\n") << 3;
        QTest::newRow("CR and a blank after it") << QByteArray("[general]\nnum_of_accounts=2\r \n") << 2;
        // 0x7fffffff is 2147483647, a valid number, so it is cut to the cap of 100000. Without a
        // cap, one line in a file could ask for billions of accounts.
        QTest::newRow("capped") << QByteArray("[general]\nnum_of_accounts=0x7fffffff\n") << 100000;
    }
    void count()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, rows);
        const auto accounts = loadFrom(content);
        QCOMPARE(int(accounts.size()), rows);
        // Sections that aren't in the file give rows made of defaults.
        if (!accounts.empty())
            QCOMPARE(accounts.back(), defaultAccount);
    }

    void fieldsFollowTheIniRules()
    {
        // Far longer than the 2047 bytes that the loader keeps of a value, to show that the rest
        // is dropped and the next section still reads properly.
        const QByteArray longHost(10000, 'h');
        const auto accounts = loadFrom("[general]\n"
                                       "num_of_accounts=4\n"
                                       "[ACCOUNT_1]\n"
                                       "HostName =  zeta.example  \n"
                                       "Port=\t\"5000\"\n"
                                       "user=' ann '\n"
                                       "password=\n"
                                       "editor=/usr/bin/vi\n"
                                       "editor=/usr/bin/second\n"
                                       "a line without equals\n"
                                       "[account_2]\n"
                                       "hostname=alpha\n"
                                       "password=hunter2\n"
                                       "[account_2]\n"
                                       "port=9999\n"
                                       "[account_3]\n"
                                       "hostname="
                                       + longHost
                                       + "\n"
                                         "[account_4]\r\n"
                                         "user=crlf\r\n");
        QCOMPARE(accounts.size(), std::size_t(4));
        // Blanks around a value go, the tab before the port included, and then one pair of quotes.
        // Blanks inside the quotes stay, so the user is " ann ". The empty password stays empty
        // because its key is present, and the first of two "editor" lines wins.
        QCOMPARE(accounts[0], (Account{"zeta.example", "5000", " ann ", "", "/usr/bin/vi"}));
        // Only the first of two sections with the same name is read: port 9999 in the second is
        // ignored and the port is the default 4006. The password has no protected form and is
        // taken as typed.
        QCOMPARE(accounts[1], (Account{"alpha", "4006", "someone", "hunter2", defaultAccount.editor}));
        QCOMPARE(accounts[2].hostname, QByteArray(2047, 'h'));
        // The section header ends in CR LF as well, so the section is found only if the CR is not
        // taken as part of the header.
        QCOMPARE(accounts[3].user, QByteArray("crlf"));
    }

    void saveFromScratch()
    {
        const QString path = newPath();
        // The second account has empty fields on purpose. They must be written as keys without a
        // value, because a key left out would come back as its default.
        const std::vector<Account> accounts{
            {"alpha", "4006", "someone", "secret one", "c:\\windows\\notepad.exe"},
            {"zeta", "", "", "", ""},
        };
        qb::saveAccountFile(path, accounts, *m_protection);
        // Fixes the order of the keys, which other tests here rely on. An empty password is
        // protected like any other, so the file doesn't show that there is none.
        QCOMPARE(
            linesWithPasswordsMasked(path),
            QByteArrayList({"[general]", "num_of_accounts=2", "[account_1]", "hostname=alpha", "port=4006",
                            "user=someone", "password=<protected>", "editor=c:\\windows\\notepad.exe", "[account_2]",
                            "hostname=zeta", "port=", "user=", "password=<protected>", "editor=", ""}));
        QCOMPARE(permissionBits(path), mode_t(0600));
        QCOMPARE(qb::loadAccountFile(path, *m_protection), accounts);
    }

    void handTypedPasswordIsProtectedOnSave()
    {
        const QString path = newPath();
        writeFile(path, "[general]\nnum_of_accounts=1\n[account_1]\nhostname=h\npassword=typed by hand\n");
        // The section has no port, user or editor, so these are filled with defaults here, and the
        // save below writes them out as ordinary values.
        const auto loaded = qb::loadAccountFile(path, *m_protection);
        QCOMPARE(loaded.at(0).password, QByteArray("typed by hand"));
        qb::saveAccountFile(path, loaded, *m_protection);
        QVERIFY(!readFile(path).contains("typed by hand"));
        QVERIFY(readFile(path).contains("password=qbx1:"));
        QCOMPARE(qb::loadAccountFile(path, *m_protection), loaded);
    }

    // Fields are bytes from the file and back, whatever code page wrote them: a file
    // from Windows (cp1252, CR LF), a field that starts with U+FEFF, a password typed
    // by hand in cp1252 and one sealed from bytes that are not UTF-8. A save without
    // changes writes every field's line back byte for byte, and every password's
    // exact bytes come back from its protected form.
    void foreignBytesKeptExactly()
    {
        const QString path = newPath();
        const QByteArray sealed = m_protection->protect("\xEF\xBB\xBFs\xE9same");
        // The password is left out because its line changes at the save. The test adds it behind
        // these lines, so that they stay in one piece and can be found again as a block.
        const QByteArray fields = "hostname=\xEF\xBB\xBFhost.example\r\n"
                                  "port=4006\r\n"
                                  "user=j\xFCrgen\r\n"
                                  "editor=C:\\Programme\\Ed\xEFtor.exe\r\n";
        writeFile(path,
                  "[general]\r\nnum_of_accounts=2\r\n[account_1]\r\n" + fields
                      + "password=p\xE4ss\r\n[account_2]\r\nhostname=caf\xC3\xA9\r\nuser=\xEF\xBB\xBF\r\n"
                        "password="
                      + sealed + "\r\n");
        // The same file holds cp1252 bytes in one account and UTF-8 in the other, so no single
        // decoding could read both; the fields have to stay raw bytes.
        const std::vector<Account> loaded = qb::loadAccountFile(path, *m_protection);
        QCOMPARE(loaded.size(), std::size_t(2));
        QCOMPARE(loaded[0],
                 (Account{"\xEF\xBB\xBFhost.example", "4006", "j\xFCrgen", "p\xE4ss", "C:\\Programme\\Ed\xEFtor.exe"}));
        QCOMPARE(loaded[1].hostname, QByteArray("caf\xC3\xA9"));
        // A value made of nothing but the three bytes of U+FEFF is not empty and must not be
        // stripped as a mark at the start of a text.
        QCOMPARE(loaded[1].user, QByteArray("\xEF\xBB\xBF"));
        QCOMPARE(loaded[1].password, QByteArray("\xEF\xBB\xBFs\xE9same"));

        qb::saveAccountFile(path, loaded, *m_protection);
        const QByteArray saved = readFile(path);
        // The block also has its CR LF line ends, so a save must keep the line ends the file
        // already uses.
        QVERIFY2(saved.contains("[account_1]\r\n" + fields), saved.constData());
        QVERIFY(saved.contains("hostname=caf\xC3\xA9\r\nuser=\xEF\xBB\xBF\r\n"));
        QVERIFY(!saved.contains("p\xE4ss"));
        QVERIFY(!saved.contains("\xEF\xBF\xBD")); // no U+FFFD anywhere
        QCOMPARE(qb::loadAccountFile(path, *m_protection), loaded);
    }

    // A password this user's key can't open is kept exactly as stored, across any
    // number of saves, until a new one is typed; the right key still opens it.
    void passwordsUnderAnotherKeyAreKept_data()
    {
        QTest::addColumn<QString>("change"); // what happens to the key that sealed them
        QTest::newRow("another user's key") << "other key file";
        QTest::newRow("key deleted") << "delete";
        QTest::newRow("key replaced") << "replace";
        QTest::newRow("key damaged") << "damage";
    }
    void passwordsUnderAnotherKeyAreKept()
    {
        QFETCH(QString, change);
        const QString folder = m_dir.filePath(QString("keys%1").arg(++m_count));
        const QString keyPath = folder + "/quillbox/key";
        const QString path = newPath();
        // One account for each outcome: the first is left alone, the second gets a new password,
        // and the third is cleared.
        const std::vector<Account> original{
            {"a", "1", "u", "first secret", "e"}, {"b", "2", "v", "second", "e"}, {"c", "3", "w", "third", "e"}};
        // This save also makes the key file, which is why the key can be read on the next line.
        qb::saveAccountFile(path, original, qb::PasswordProtection(keyPath));
        const QByteArray originalKey = readFile(keyPath);
        const QByteArray sealedFirst = readFile(path).split('\n').at(6);
        QVERIFY(sealedFirst.startsWith("password=qbx1:"));

        QString nowKeyPath = keyPath;
        if (change == "other key file")
            nowKeyPath = folder + "/other/quillbox/key";
        else if (change == "delete")
            QVERIFY(QFile::remove(keyPath));
        else if (change == "replace")
            writeFile(keyPath, QByteArray(32, 'r'));
        else
            writeFile(keyPath, "damaged");

        // A new object, so that it works from the key path as it is now and not from the key that
        // sealed the passwords.
        const qb::PasswordProtection now(nowKeyPath);
        std::vector<Account> loaded = qb::loadAccountFile(path, now);
        // An unreadable password shows as empty, and the flag tells it from one that really is
        // empty. Its stored text waits in unreadablePassword for the next save.
        for (const Account &account : loaded) {
            QVERIFY(account.passwordUnreadable());
            QCOMPARE(account.password, QString());
        }
        // The second account's password is typed anew, the third's is cleared anew.
        loaded[1].password = "typed anew";
        // As long as the stored text is kept, the account counts as unreadable. Clearing it makes
        // the password field the one that is saved, here the typed text and for the third account
        // an empty password.
        loaded[1].unreadablePassword.clear();
        loaded[2].unreadablePassword.clear();
        qb::saveAccountFile(path, loaded, now); // never refused: a damaged key is set aside
        // Loads what was just saved and saves it again, so the stored text has to survive a full
        // round and not just one write.
        qb::saveAccountFile(path, qb::loadAccountFile(path, now), now);

        // Compared byte for byte. Sealing the text anew, even under the right key, would change
        // the line.
        QCOMPARE(readFile(path).split('\n').at(6), sealedFirst);
        const std::vector<Account> reloaded = qb::loadAccountFile(path, now);
        QVERIFY(reloaded[0].passwordUnreadable());
        QCOMPARE(reloaded[1], (Account{"b", "2", "v", "typed anew", "e"}));
        QCOMPARE(reloaded[2], (Account{"c", "3", "w", "", "e"}));
        // With the right key back, the first password reads as it always did.
        writeFile(keyPath, originalKey);
        QCOMPARE(qb::loadAccountFile(path, qb::PasswordProtection(keyPath)).at(0).password, QString("first secret"));
    }

    // Text typed into the file that merely begins like a protected value is the
    // password itself, and gets protected at the save.
    void handTypedLookalikeIsAPassword()
    {
        const QString path = newPath();
        // The value has the prefix, but what follows is not in protected form. Going by the prefix
        // alone would mark it as unreadable and hide from the user what was typed.
        writeFile(path, "[general]\nnum_of_accounts=1\n[account_1]\npassword=qbx1:my password\n");
        std::vector<Account> loaded = qb::loadAccountFile(path, *m_protection);
        QCOMPARE(loaded.at(0).password, QString("qbx1:my password"));
        QVERIFY(!loaded.at(0).passwordUnreadable());
        qb::saveAccountFile(path, loaded, *m_protection);
        QVERIFY(!readFile(path).contains("my password"));
        // The password comes back with its "qbx1:", which shows that the prefix was sealed as part
        // of it.
        QCOMPARE(qb::loadAccountFile(path, *m_protection), loaded);
    }

    // Each setting is a key of its own, written only when on or to turn off one that
    // was on, so that a file with no account using it stays as it was.
    void settingOnlyWhenOn_data()
    {
        QTest::addColumn<QByteArray>("key");
        // Picks the member that belongs to the key: 0 is secureConnection, anything else
        // reconnect. A further setting needs its own number and a change to that choice.
        QTest::addColumn<int>("setting");
        QTest::newRow("TLS") << QByteArray("tls") << 0;
        QTest::newRow("reconnect") << QByteArray("reconnect") << 1;
    }
    void settingOnlyWhenOn()
    {
        QFETCH(QByteArray, key);
        QFETCH(int, setting);
        // A pointer to member lets the same steps run for both settings.
        bool Account::*const member = setting == 0 ? &Account::secureConnection : &Account::reconnect;
        const QString path = newPath();
        std::vector<Account> accounts{{"alpha", "4006", "u", "p", "e"}, {"zeta", "4006", "u", "p", "e"}};
        accounts[0].*member = true;
        qb::saveAccountFile(path, accounts, *m_protection);
        QByteArray text = readFile(path);
        // One hit means that the second account, with the setting off, got no line at all.
        QCOMPARE(text.count(key + '='), 1);
        QVERIFY(text.contains("editor=e\n" + key + "=1\n[account_2]"));
        QCOMPARE(qb::loadAccountFile(path, *m_protection), accounts);

        accounts[0].*member = false;
        qb::saveAccountFile(path, accounts, *m_protection);
        text = readFile(path);
        QCOMPARE(text.count(key + '='), 1);
        // The line stays in its place and changes to 0. The file said on before, so it has to say
        // off now.
        QVERIFY(text.contains("editor=e\n" + key + "=0\n[account_2]"));
        QCOMPARE(qb::loadAccountFile(path, *m_protection), accounts);

        // Read as the other switches of the file are.
        const auto settingOf = [&](const QByteArray &value) {
            // Each value gets a new file of its own, so no answer depends on an earlier one.
            return loadFrom("[general]\nnum_of_accounts=1\n[account_1]\n" + key + "=" + value + "\n").front().*member;
        };
        QVERIFY(settingOf("1"));
        QVERIFY(settingOf("Yes"));
        QVERIFY(!settingOf("0"));
        // The value is not taken as a number where all but zero means on: "2" is not one of the
        // ways to say on.
        QVERIFY(!settingOf("2"));
        QVERIFY(!settingOf(""));
    }

    void shorterListKeepsOldSectionsAndOtherLines()
    {
        const QString path = newPath();
        std::vector<Account> five;
        for (int i = 1; i <= 5; ++i)
            five.push_back({"host" + QByteArray::number(i), "1", "u", "p", "e"});
        qb::saveAccountFile(path, five, *m_protection);
        // Something the user added by hand, above and inside the sections.
        writeFile(path, "; my accounts\n" + readFile(path).replace("[account_1]\n", "[account_1]\nnote=mine\n"));
        // Taken after the hand edits, so the comparison below covers the file as the user left it.
        const QByteArray before = readFile(path);
        const qsizetype sectionFour = before.indexOf("[account_4]");

        // Accounts go into sections by their position. Section 1 now holds host3, and the note
        // typed there stays with the section, not with host1, which moves to section 2.
        qb::saveAccountFile(path, {five[2], five[0], five[1]}, *m_protection);
        const QByteArray after = readFile(path);
        QVERIFY(
            after.startsWith("; my accounts\n[general]\nnum_of_accounts=3\n[account_1]\nnote=mine\nhostname=host3\n"));
        // Sections 4 and 5 are left byte for byte.
        QCOMPARE(after.mid(after.indexOf("[account_4]")), before.mid(sectionFour));
        // The old sections 4 and 5 are still in the file, but the count of 3 keeps them from being
        // loaded.
        const auto reloaded = qb::loadAccountFile(path, *m_protection);
        QCOMPARE(reloaded, (std::vector<Account>{five[2], five[0], five[1]}));
    }

    // The option's key as a user may type it: only the usual ways of saying "on" turn
    // it on; anything else leaves it off, as without the key.
    void filesNamedAfterServerValues_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("on");
        QTest::newRow("absent") << QByteArray() << false;
        QTest::newRow("1") << QByteArray("files_named_after_server=1") << true;
        QTest::newRow("true, blanks, other case") << QByteArray("Files_Named_After_Server = TRUE ") << true;
        QTest::newRow("yes, quoted") << QByteArray("files_named_after_server='yes'") << true;
        // With the newline added by the test this makes a CR LF line end, and the CR must not
        // become part of the value.
        QTest::newRow("on, CR LF") << QByteArray("files_named_after_server=On\r") << true;
        QTest::newRow("0") << QByteArray("files_named_after_server=0") << false;
        QTest::newRow("false") << QByteArray("files_named_after_server=false") << false;
        QTest::newRow("empty") << QByteArray("files_named_after_server=") << false;
        QTest::newRow("2") << QByteArray("files_named_after_server=2") << false;
        QTest::newRow("junk") << QByteArray("files_named_after_server=maybe") << false;
    }
    void filesNamedAfterServerValues()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, on);
        // For the "absent" row the line is empty, which leaves a blank line in the section; that
        // has to be harmless as well.
        const auto accounts =
            loadFrom("[general]\nnum_of_accounts=2\n[account_1]\nhostname=a\n" + line + "\n[account_2]\nhostname=b\n");
        QCOMPARE(accounts.size(), std::size_t(2));
        QCOMPARE(accounts[0].filesNamedAfterServer, on);
        // The second section has no such key. It must read as off even when the section before it
        // says on.
        QVERIFY(!accounts[1].filesNamedAfterServer);
    }

    // The key is written for an account that has the option on, and for no other: a
    // file of accounts without it reads and writes exactly as before. Turned off, it
    // is written as 0 only where the file says on.
    void filesNamedAfterServerWrittenOnlyWhenOn()
    {
        const QString path = newPath();
        std::vector<Account> accounts{{"a", "1", "u", "p", "e"}, {"b", "2", "v", "q", "e"}};
        qb::saveAccountFile(path, accounts, *m_protection);
        // (Each save protects the passwords anew, with new random bytes.)
        const QByteArrayList withoutOption = linesWithPasswordsMasked(path);
        QVERIFY(!readFile(path).contains("files_named_after_server"));
        // Loading and saving without a change must not add the key either, nor alter any other
        // line. Passwords are compared masked, since their protected bytes differ at each save.
        qb::saveAccountFile(path, qb::loadAccountFile(path, *m_protection), *m_protection);
        QCOMPARE(linesWithPasswordsMasked(path), withoutOption);

        accounts[1].filesNamedAfterServer = true;
        qb::saveAccountFile(path, accounts, *m_protection);
        QCOMPARE(readFile(path).count("files_named_after_server"), 1);
        // Account 2 is the last section, so the new key, written behind its editor, ends the file.
        QVERIFY(readFile(path).endsWith("editor=e\nfiles_named_after_server=1\n"));
        QCOMPARE(qb::loadAccountFile(path, *m_protection), accounts);

        // A hand-typed off stays as typed; the section that said on now says 0.
        writeFile(path, readFile(path).replace("[account_1]\n", "[account_1]\nfiles_named_after_server=no\n"));
        accounts[1].filesNamedAfterServer = false;
        qb::saveAccountFile(path, accounts, *m_protection);
        const QByteArray off = readFile(path);
        // "no" already means off, so the line needs no change and is not rewritten as 0.
        QVERIFY(off.contains("[account_1]\nfiles_named_after_server=no\n"));
        QVERIFY(off.endsWith("editor=e\nfiles_named_after_server=0\n"));
        QCOMPARE(qb::loadAccountFile(path, *m_protection), accounts);
        const QByteArrayList offMasked = linesWithPasswordsMasked(path);
        qb::saveAccountFile(path, accounts, *m_protection);
        // Once the file says off, another save leaves it alone: the 0 is neither removed nor
        // written twice.
        QCOMPARE(linesWithPasswordsMasked(path), offMasked);
    }

    void emptyListWritesCountZeroOnly()
    {
        const QString path = newPath();
        qb::saveAccountFile(path, {}, *m_protection);
        // The count has to be written even when it is zero. Without it the next load would give
        // one default account and not an empty list.
        QCOMPARE(readFile(path), QByteArray("[general]\nnum_of_accounts=0\n"));
        QVERIFY(qb::loadAccountFile(path, *m_protection).empty());
    }

    void unwritableFileIsLeftWhole_data()
    {
        QTest::addColumn<bool>("lockFolder");
        // The folder is writable in this row, so a save that puts a new file in place of the old
        // one could get through. It must respect the mode of the file and refuse.
        QTest::newRow("read-only file") << false;
        QTest::newRow("read-only file in a read-only folder") << true;
    }
    void unwritableFileIsLeftWhole()
    {
        QFETCH(bool, lockFolder);
        const QString folder = m_dir.filePath(QString("locked%1").arg(++m_count));
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + "/quillbox.ini";
        const QByteArray old = "[general]\nnum_of_accounts=1\n[account_1]\nhostname=old\n";
        writeFile(path, old);
        // Locked only after the old content is in, and the file before its folder.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0444), 0);
        if (lockFolder)
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0555), 0);

        try {
            qb::saveAccountFile(path, {defaultAccount}, *m_protection);
            QFAIL("the save went through");
        } catch (const qb::FileWriteError &error) {
            // The message names the file that was asked for, not any helper file the save may use.
            QCOMPARE(QString::fromUtf8(error.what()), "Unable to write to " + path);
        }
        // The modes go back before the comparisons, so a failed one doesn't leave a locked folder
        // behind for the clean-up.
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0644), 0);
        QCOMPARE(readFile(path), old);
        // Hidden files are listed too, so a partly written helper file left by the failed save
        // would show up here.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"quillbox.ini"});
    }
};

// Runs the tests with a QCoreApplication, so they need no display. The moc file is included below
// because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestAccountFile)
#include "test_account_file.moc"
