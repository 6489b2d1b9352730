/*
 * Checks how qb::IniFile reads, edits and saves INI files, by comparing real files on disk byte
 * for byte. Most cases pass literal bytes to loadFrom(), which writes them to a new file and loads
 * it, then read values back or edit them and compare the bytes that saved() returns. Slots whose
 * names end in _data fill a table of rows, and QtTest runs the slot of the same name once for each
 * row. The later cases call save() on a path they have prepared themselves, because there the
 * file's mode, owner, link or folder decides the outcome. All the files live in one temporary
 * folder shared by the whole run.
 */
#include "platform/ini_file.h"
#include "platform/platform_error.h"

#include "support/file_helpers.h"

#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets the mode exactly as given, since chmod isn't subject to the umask. A failing QCOMPARE in
// here marks the test as failed but returns from this helper alone, so the calling test goes on.
void setPermissionBits(const QString &path, mode_t mode)
{
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// A string literal that holds NUL bytes, as the bytes it spells.
template <std::size_t N>
QByteArray withNul(const char (&literal)[N])
{
    // N counts the NUL the compiler adds to the literal, so N - 1 is the number of bytes spelled.
    // "[s]\nk=v\0w\nj=x\n" has N = 15 and gives 14 bytes; built from a plain pointer, the array
    // would stop at the first NUL, after 7.
    return QByteArray(literal, qsizetype(N - 1));
}

} // namespace

// The private helpers are shared by the slots below them. QtTest calls each private slot by
// itself, so a slot must not rely on files or values another one left; what they share is the
// folder, the path counter and process-wide state, which a test that changes it has to put back.
class TestIniFile : public QObject {
    Q_OBJECT
private:
    // Removed with its contents when the test object is destroyed. Some cases use fixed names in
    // it, such as "folder.ini" or "private", so a new case needs a name not yet taken.
    QTemporaryDir m_dir;
    // Raised by newPath() and by readOnlyFolder(), and not reset between rows, so each number is
    // used once in a run.
    int m_count = 0;
    // A fresh path for each case, so that cases never see each other's files.
    QString newPath() { return m_dir.filePath(QString("case%1.ini").arg(++m_count)); }
    // Goes through a real file, so the bytes pass through load() just as a user's file would. An
    // empty content still creates a file, which is a different case from a missing one.
    qb::IniFile loadFrom(const QByteArray &content)
    {
        const QString path = newPath();
        writeFile(path, content);
        return qb::IniFile::load(path);
    }
    // The file as save() writes it.
    QByteArray saved(const qb::IniFile &ini)
    {
        // The path is new, so save() has no earlier file to replace here. Cases about replacing
        // one call save() on their own path.
        const QString path = newPath();
        ini.save(path);
        return readFile(path);
    }

private slots:
    // QtTest runs this slot first and skips all the tests if it fails, so no case has to check the
    // folder again.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // Each row gives a file's bytes, the section and key to ask for, and the text expected back.
    // "<fallback>" is what readString() passes as its default, so a row expecting it says that the
    // key must count as absent.
    void readString_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");

        const QByteArray basic = "[general]\nname=value\nempty=\n";
        QTest::newRow("plain") << basic << "general"
                               << "name"
                               << "value";
        QTest::newRow("missing key gives fallback") << basic << "general"
                                                    << "other"
                                                    << "<fallback>";
        QTest::newRow("missing section gives fallback") << basic << "account_1"
                                                        << "name"
                                                        << "<fallback>";
        // A key that is present with nothing after the equals sign counts as found: the result is
        // an empty string, and the default is for absent keys.
        QTest::newRow("empty value is not the fallback") << basic << "general"
                                                         << "empty"
                                                         << "";
        // Both names differ in case from the request, so section and key lookups are each covered.
        QTest::newRow("other letter case") << QByteArray("[GeNeRaL]\nNAME=v\n") << "general"
                                           << "name"
                                           << "v";
        // Spaces and tabs go from both ends, while the blanks between the letters stay.
        QTest::newRow("blanks around the value") << QByteArray("[s]\nk= \t v a l \t \n") << "s"
                                                 << "k"
                                                 << "v a l";
        // Names are trimmed too, inside the brackets as well as before them, and whatever follows
        // the closing bracket is ignored.
        QTest::newRow("blanks around names") << QByteArray("  [ s ] trailing text\n \t k \t= v\n") << "s"
                                             << "k"
                                             << "v";
        // Quotes protect the blanks inside them: the outer pair comes off and the text within
        // isn't trimmed of blanks again.
        QTest::newRow("double quotes") << QByteArray("[s]\nk=\" a b \"\n") << "s"
                                       << "k"
                                       << " a b ";
        QTest::newRow("single quotes after blanks") << QByteArray("[s]\nk=  'x'  \n") << "s"
                                                    << "k"
                                                    << "x";
        // Of the two quotes at each end, the outer one goes and the inner one stays, so ""x""
        // reads as "x" with its quotes.
        QTest::newRow("only one pair of quotes") << QByteArray("[s]\nk=\"\"x\"\"\n") << "s"
                                                 << "k"
                                                 << "\"x\"";
        QTest::newRow("empty quotes") << QByteArray("[s]\nk=\"\"\n") << "s"
                                      << "k"
                                      << "";
        // One character can't be both the opening and the closing quote, so nothing is stripped.
        QTest::newRow("lone quote kept") << QByteArray("[s]\nk=\"\n") << "s"
                                         << "k"
                                         << "\"";
        QTest::newRow("mismatched quotes kept") << QByteArray("[s]\nk='x\"\n") << "s"
                                                << "k"
                                                << "'x\"";
        QTest::newRow("inner quotes kept") << QByteArray("[s]\nk=it's\n") << "s"
                                           << "k"
                                           << "it's";
        // The first equals sign splits the line; later ones belong to the value.
        QTest::newRow("equals in value") << QByteArray("[s]\nk=a=b\n") << "s"
                                         << "k"
                                         << "a=b";
        // Asks for the second key, so the line ends before it must have been split rightly, and
        // its own CR must not show up in the value.
        QTest::newRow("CR LF line ends") << QByteArray("[s]\r\nk=v\r\nj=w\r\n") << "s"
                                         << "j"
                                         << "w";
        QTest::newRow("no final line end") << QByteArray("[s]\nk=v") << "s"
                                           << "k"
                                           << "v";
        QTest::newRow("first duplicate key wins") << QByteArray("[s]\nk=1\nk=2\n") << "s"
                                                  << "k"
                                                  << "1";
        // [S] is the same section as [s] under case-blind matching, even with [t] between them, so
        // its k=2 is hidden by the first section.
        QTest::newRow("first duplicate section wins") << QByteArray("[s]\nk=1\n[t]\nk=x\n[S]\nk=2\n") << "s"
                                                      << "k"
                                                      << "1";
        // Sections of the same name aren't merged: the lookup stops at the first [s], which has no
        // j, and gives the default.
        QTest::newRow("keys of a later duplicate section unseen") << QByteArray("[s]\nk=1\n[s]\nj=2\n") << "s"
                                                                  << "j"
                                                                  << "<fallback>";
        QTest::newRow("line without equals ignored") << QByteArray("[s]\nk\nk=v\n") << "s"
                                                     << "k"
                                                     << "v";
        QTest::newRow("key above any section unseen") << QByteArray("k=v\n[s]\n") << "s"
                                                      << "k"
                                                      << "<fallback>";
        // A line with no name before the equals sign can't be reached, even by asking for the
        // empty key.
        QTest::newRow("empty key name ignored") << QByteArray("[s]\n=v\n") << "s"
                                                << ""
                                                << "<fallback>";
        // With "[t" ignored as a header, k=2 counts as a second k of [s], where the first one
        // wins.
        QTest::newRow("unclosed section is no section") << QByteArray("[s]\nk=1\n[t\nk=2\n") << "s"
                                                        << "k"
                                                        << "1";
        // If the mark weren't skipped, the first line would not begin with a bracket, and k would
        // stand above any section.
        QTest::newRow("UTF-8 byte-order mark skipped") << QByteArray("\xEF\xBB\xBF[s]\nk=v\n") << "s"
                                                       << "k"
                                                       << "v";
        QTest::newRow("UTF-8 value") << QByteArray("[s]\nk=caf\xC3\xA9\n") << "s"
                                     << "k" << QString::fromUtf8("caf\xC3\xA9");
        // A value is text, never a file: U+FEFF at its start is a character of it.
        QTest::newRow("U+FEFF leading a value kept") << QByteArray("[s]\nk=\xEF\xBB\xBFhost\n") << "s"
                                                     << "k" << QStringLiteral(u"\uFEFFhost");
        // The byte FC can't occur in UTF-8, so the value is decoded as Latin-1, where it is
        // U+00FC.
        QTest::newRow("value not UTF-8 shown as Latin-1") << QByteArray("[s]\nk=j\xFCrgen\n") << "s"
                                                          << "k" << QString::fromLatin1("j\xFCrgen");
        // C3 A9 alone would be one UTF-8 character, but the E9 after it is a cut sequence. One bad
        // byte switches the whole value to Latin-1, giving three characters and no mix of the two
        // decodings.
        QTest::newRow("partly UTF-8 shown wholly as Latin-1") << QByteArray("[s]\nk=\xC3\xA9\xE9\n") << "s"
                                                              << "k" << QString::fromLatin1("\xC3\xA9\xE9");
        QTest::newRow("empty file") << QByteArray() << "s"
                                    << "k"
                                    << "<fallback>";
        // Reading picks up again after the next LF, so the line below the NUL is still found.
        QTest::newRow("NUL ends its line only") << withNul("[s]\nk=v\0w\nj=x\n") << "s"
                                                << "j"
                                                << "x";
        QTest::newRow("value read up to a NUL") << withNul("[s]\nk=v\0w\nj=x\n") << "s"
                                                << "k"
                                                << "v";
        // The header is complete before the NUL, so the section still opens and k belongs to it.
        QTest::newRow("NUL in a section line") << withNul("[s]\0junk\nk=v\n") << "s"
                                               << "k"
                                               << "v";
        QTest::newRow("NUL then garbage at the end") << withNul("[s]\nk=v\n\0\x01\x02") << "s"
                                                     << "k"
                                                     << "v";
        // Every CR before the LF goes, not just the one that belongs to a CR LF line end.
        QTest::newRow("CR CR LF") << QByteArray("[s]\r\r\nk=21\r\r\n") << "s"
                                  << "k"
                                  << "21";
        // The same trimming must work where the last line has no LF.
        QTest::newRow("CR CR at the end of the file") << QByteArray("[s]\nk=21\r\r") << "s"
                                                      << "k"
                                                      << "21";
        // A CR with text after it isn't a line end and stays part of the value.
        QTest::newRow("CR inside a value kept") << QByteArray("[s]\nk=a\rb\n") << "s"
                                                << "k"
                                                << "a\rb";
        // No value ends in CR, whatever follows the CR on its line.
        QTest::newRow("CR then a blank") << QByteArray("[s]\nk=\r \n") << "s"
                                         << "k"
                                         << "";
        // CRs and blanks are trimmed together in any order. Removing the CRs first and then the
        // blanks, once each, would leave some behind here.
        QTest::newRow("CR and blanks mixed at the end") << QByteArray("[s]\nk=v \r\t\r \r\n") << "s"
                                                        << "k"
                                                        << "v";
        // The end has to be trimmed before the quotes are looked at; otherwise the last character
        // would be a blank and the pair would not be recognised.
        QTest::newRow("quotes then CR and a blank") << QByteArray("[s]\nk=\"quoted host\"\r \n") << "s"
                                                    << "k"
                                                    << "quoted host";
        // A CR left at the end once the quotes are off is dropped as well, although a blank in the
        // same place is kept, as the "double quotes" row shows.
        QTest::newRow("CR inside the quotes at the end") << QByteArray("[s]\nk='v\r'\n") << "s"
                                                         << "k"
                                                         << "v";
        // A CR isn't treated as a blank at the front, where spaces and tabs would go.
        QTest::newRow("CR at the start kept") << QByteArray("[s]\nk=\rv\n") << "s"
                                              << "k"
                                              << "\rv";
    }
    // The default is a visible text, so an absent key can't be mistaken for an empty value.
    void readString()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QCOMPARE(loadFrom(content).readString(section, key, "<fallback>"), expected);
    }

    // The limit counts bytes of the stored value, not characters, and the cut must not leave half
    // a UTF-8 character. The rows sit on and around the edge at 2047.
    void valuesCutAt2047Bytes_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("10,000 characters") << QByteArray(10000, 'h') << QString(2047, u'h');
        QTest::newRow("exactly 2047") << QByteArray(2047, 'h') << QString(2047, u'h');
        QTest::newRow("2048") << QByteArray(2048, 'h') << QString(2047, u'h');
        // The quoted value is 2049 bytes long. Cutting first would leave the opening quote and
        // 2046 letters, with no closing quote to pair it with.
        QTest::newRow("quotes dropped before the cut") << "\"" + QByteArray(2047, 'q') + "\"" << QString(2047, u'q');
        // 2046 + 2 is 2048 bytes, so the cut falls after C3. That lone byte has to go too, or the
        // value would no longer be UTF-8 and would turn into Latin-1 with a stray character at its
        // end.
        QTest::newRow("two-byte character across the cut") << QByteArray(2046, 'a') + "\xC3\xA9" << QString(2046, u'a');
        // 2045 + 2 is exactly 2047: the character fits whole and just the two letters after it are
        // lost.
        QTest::newRow("two-byte character ending at the cut")
            << QByteArray(2045, 'a') + "\xC3\xA9zz" << QString(2045, u'a') + QString::fromUtf8("\xC3\xA9");
        // The cut after byte 2047 leaves two of the four bytes, and both are dropped, back to the
        // 2045 letters.
        QTest::newRow("four-byte character across the cut")
            << QByteArray(2045, 'a') + "\xF0\x9F\x94\x91" << QString(2045, u'a');
        // The cut removes the b and so moves the CRs to the end of the value, where they must be
        // trimmed as at any line's end. Trimming before the cut alone would miss them.
        QTest::newRow("CRs left at the end by the cut") << QByteArray(2045, 'a') + "\r\rb" << QString(2045, u'a');
        // Latin-1 bytes that merely look like the ends of UTF-8 sequences.
        QTest::newRow("Latin-1 look-alikes across the cut")
            << QByteArray(3000, '\xA0') << QString::fromLatin1(QByteArray(2047, '\xA0'));
    }
    void valuesCutAt2047Bytes()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, expected);
        QCOMPARE(loadFrom("[s]\nk=" + value + "\n").readString(u"s", u"k", QString()), expected);
    }

    // load() reports no error for a path it can't read: the result behaves like an empty file, and
    // each lookup gives its default.
    void unreadableSourcesReadEmpty()
    {
        QCOMPARE(qb::IniFile::load(m_dir.filePath("missing.ini")).readString(u"s", u"k", "d"), QString("d"));
        const QString folder = m_dir.filePath("folder.ini");
        QVERIFY(QDir().mkpath(folder));
        // The path exists but is a folder, so a check for existence alone would not be enough.
        QCOMPARE(qb::IniFile::load(folder).readString(u"s", u"k", "d"), QString("d"));
    }

    // The default of -99 differs from every number written in the rows, so a row expecting it
    // shows that the text was not taken as a number.
    void readInteger_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("expected");
        QTest::newRow("decimal") << QByteArray("12") << 12;
        QTest::newRow("hex") << QByteArray("0x10") << 16;
        QTest::newRow("blanks around, dropped by the reader") << QByteArray("  7  ") << 7;
        QTest::newRow("quoted") << QByteArray("\"7\"") << 7;
        // The text is trimmed as in readString() before it is parsed; what is left is "2".
        QTest::newRow("CR and a blank after it") << QByteArray("2\r ") << 2;
        QTest::newRow("not a number") << QByteArray("abc") << -99;
        // An empty value gives the default here, whereas readString() returns the empty text for
        // it.
        QTest::newRow("empty") << QByteArray("") << -99;
        // The literal is split because a hex escape takes in every hex digit that follows, and 5
        // is one. The mark is kept as part of the value, so the text doesn't start with a digit.
        QTest::newRow("U+FEFF before the digits") << QByteArray("\xEF\xBB\xBF"
                                                                "5")
                                                  << -99;
    }
    void readInteger()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, expected);
        const qb::IniFile ini = loadFrom("[s]\nk=" + value + "\n");
        QCOMPARE(ini.readInteger(u"s", u"k", -99), expected);
        // The key is absent here, which has to give the same default as unusable text.
        QCOMPARE(ini.readInteger(u"s", u"missing", -99), -99);
    }

    // One file holds the awkward cases side by side: a key above any section, a duplicate key, a
    // duplicate section and comments. The expected bytes show which lines an edit may touch and
    // where new ones go.
    void updatesKeepEveryOtherLine()
    {
        qb::IniFile ini = loadFrom("; top comment\n"
                                   "stray=above\n"
                                   "[General]\n"
                                   "Num_Of_Accounts = 5\n"
                                   "other=keep\n"
                                   "\n"
                                   "[account_1]\n"
                                   "hostname=\"old\"\n"
                                   "hostname=dup\n"
                                   "; comment in section\n"
                                   "\n"
                                   "[unknown]\n"
                                   "x=y\n"
                                   "[ACCOUNT_1]\n"
                                   "port=1\n");
        // Everything up to and including the equals sign stays as the file has it, with its
        // spelling and the blank before the sign. What follows is replaced, so "Num_Of_Accounts =
        // 5" becomes "Num_Of_Accounts =3".
        ini.writeInteger(u"general", u"num_of_accounts", 3);
        // Changes the first hostname, which is the one a reader sees, and leaves the duplicate
        // alone. The old value's quotes aren't put back.
        ini.writeString(u"account_1", u"hostname", "new");
        // The port under the later [ACCOUNT_1] can't be seen by a reader, so it isn't updated. A
        // new line goes into the first section, after its last key line and before the comment and
        // blank line that close it.
        ini.writeString(u"account_1", u"port", "4006");
        // Written with its blanks and without quotes, so a later read trims it to "spaced".
        ini.writeString(u"account_1", u"user", " spaced ");
        // The section doesn't exist yet, so its header and key are added at the end of the file.
        ini.writeString(u"account_2", u"hostname", "second");
        // An empty value still writes a line, which makes the key present.
        ini.writeString(u"account_2", u"port", "");
        QCOMPARE(saved(ini),
                 QByteArray("; top comment\n"
                            "stray=above\n"
                            "[General]\n"
                            "Num_Of_Accounts =3\n"
                            "other=keep\n"
                            "\n"
                            "[account_1]\n"
                            "hostname=new\n"
                            "hostname=dup\n"
                            "port=4006\n"
                            "user= spaced \n"
                            "; comment in section\n"
                            "\n"
                            "[unknown]\n"
                            "x=y\n"
                            "[ACCOUNT_1]\n"
                            "port=1\n"
                            "[account_2]\n"
                            "hostname=second\n"
                            "port=\n"));
        // These reads use the edited object itself, with no reload, and must follow the same rules
        // as for lines read from a file: case ignored, blanks trimmed, empty not taken as absent.
        QCOMPARE(ini.readString(u"ACCOUNT_1", u"PORT", QString()), QString("4006"));
        QCOMPARE(ini.readString(u"account_1", u"user", QString()), QString("spaced"));
        QCOMPARE(ini.readString(u"account_2", u"port", "d"), QString());
    }

    void byteOrderMarkKeptOnWrite()
    {
        qb::IniFile ini = loadFrom("\xEF\xBB\xBF[s]\r\nk=1\r\n");
        // The names match without regard to case, and the line keeps its lower-case k. The mark
        // and the CR LF ends must survive as well.
        ini.writeString(u"S", u"K", "2");
        QCOMPARE(saved(ini), QByteArray("\xEF\xBB\xBF[s]\r\nk=2\r\n"));
    }

    // Lines the save doesn't write keep their bytes, line ends included; a written
    // line keeps its own line end, and added lines end as the file's first line does.
    void untouchedLinesKeepTheirBytes_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("CR LF file") << QByteArray("; note\r\n[s]\r\nk=1\r\n[other]\r\nkeep=me\r\n")
                                    << QByteArray(
                                           "; note\r\n[s]\r\nk=2\r\nnew=n\r\n[other]\r\nkeep=me\r\n[t]\r\nk=x\r\n");
        // The first line ends in LF, so the added lines do too, while the comment keeps its own CR
        // LF. The new key goes directly after k, ahead of that comment.
        QTest::newRow("LF file, a CR LF comment") << QByteArray("[s]\nk=1\n; from elsewhere\r\n")
                                                  << QByteArray("[s]\nk=2\nnew=n\n; from elsewhere\r\n[t]\nk=x\n");
        // The rewritten last line has no line end of its own and more lines follow it, so it gets
        // the CR LF of the first line.
        QTest::newRow("written last line without a line end")
            << QByteArray("[s]\r\nk=1") << QByteArray("[s]\r\nk=2\r\nnew=n\r\n[t]\r\nk=x\r\n");
        // z=9 isn't edited, but it must gain a line end, or the added header would run on as
        // "z=9[t]".
        QTest::newRow("untouched last line without a line end")
            << QByteArray("[s]\nk=1\n[u]\nz=9") << QByteArray("[s]\nk=2\nnew=n\n[u]\nz=9\n[t]\nk=x\n");
        // Rewriting k drops the NUL and the tail behind it but keeps that line's CR LF. The
        // untouched z line keeps its NUL and tail.
        QTest::newRow("NUL lines") << withNul("[s]\nk=1\0tail\r\n[u]\nz=9\0tail\n")
                                   << withNul("[s]\nk=2\r\nnew=n\n[u]\nz=9\0tail\n[t]\nk=x\n");
        // The rewritten line keeps both its CRs. Added lines get a plain CR LF, even though the
        // first line ends in CR CR LF.
        QTest::newRow("CR CR LF") << QByteArray("[s]\r\r\nk=1\r\r\n")
                                  << QByteArray("[s]\r\r\nk=2\r\r\nnew=n\r\n[t]\r\nk=x\r\n");
        // With no first line to copy from, lines end in LF.
        QTest::newRow("new file") << QByteArray() << QByteArray("[s]\nk=2\nnew=n\n[t]\nk=x\n");
    }
    void untouchedLinesKeepTheirBytes()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, expected);
        qb::IniFile ini = loadFrom(content);
        // Saving without an edit must give back every byte, including NULs and a missing final
        // line end.
        QCOMPARE(saved(ini), content);
        // One edit of each kind: an existing key, a new key in an existing section, and a new
        // section.
        ini.writeString(u"s", u"k", "2");
        ini.writeString(u"s", u"new", "n");
        ini.writeString(u"t", u"k", "x");
        QCOMPARE(saved(ini), expected);
        // Written again with the same values, the file stays as it is.
        qb::IniFile again = loadFrom(expected);
        // Setting a key to the value it already has must not move the line or change its ending.
        again.writeString(u"s", u"k", "2");
        again.writeString(u"t", u"k", "x");
        QCOMPARE(saved(again), expected);
    }

    void manySectionsAndKeys()
    {
        // Every key of every section is found again after a save and load, and
        // updating them all in place leaves the file as a fresh write of the same.
        constexpr int sections = 3000;
        const QString path = newPath();
        // Built without a file, so both the sections and their keys come from writes.
        qb::IniFile fresh;
        for (int i = 1; i <= sections; ++i) {
            for (const QString key : {"hostname", "port", "user"})
                fresh.writeString(QString("account_%1").arg(i), key, QString("%1-%2").arg(key).arg(i));
        }
        fresh.writeString(u"huge", u"value", QString(100000, u'x')); // longer than save's write buffer
        fresh.save(path);
        const QByteArray written = readFile(path);
        // Sections and keys are saved in the order they were first written.
        QVERIFY(written.startsWith("[account_1]\nhostname=hostname-1\nport=port-1\nuser=user-1\n[account_2]\n"));
        QVERIFY(written.endsWith("user=user-3000\n[huge]\nvalue=" + QByteArray(100000, 'x') + '\n'));

        qb::IniFile ini = qb::IniFile::load(path);
        for (int i = 1; i <= sections; ++i) {
            // The letter case differs from the written one, so lookups among thousands of sections
            // must ignore case too.
            for (const QString key : {"HOSTNAME", "port", "User"})
                QCOMPARE(ini.readString(QString("Account_%1").arg(i), key, QString()),
                         QString("%1-%2").arg(key.toLower()).arg(i));
        }
        // Runs from the last section to the first, while the loop below runs forwards. An update
        // keeps a line in its place, so the order of updates must not show in the saved files.
        for (int i = sections; i >= 1; --i)
            ini.writeString(QString("account_%1").arg(i), u"port", QString("p%1").arg(i));
        for (int i = 1; i <= sections; ++i)
            fresh.writeString(QString("account_%1").arg(i), u"port", QString("p%1").arg(i));
        QCOMPARE(saved(ini), saved(fresh));
    }

    void sectionsWithManyKeys()
    {
        // Small sections are searched line by line and large ones through a hash table;
        // the rules must not change when a section crosses from one to the other,
        // whether by reading or by writing.
        QByteArray content = "[big]\n";
        // Names and values carry the same number, so a lookup that lands on the wrong line gives a
        // wrong value.
        for (int i = 0; i < 40; ++i)
            content += QString("Key%1 = v%1\n").arg(i).toUtf8();
        // Adds a second key5 in another letter case, a closing comment, a second [BIG] that must
        // stay hidden, and an empty section at the end for the writes below.
        content += "key5=duplicate\n; end of big\n[BIG]\nkey1=later section\n[grows]\n";
        qb::IniFile ini = loadFrom(content);

        for (int i = 0; i < 40; ++i)
            QCOMPARE(ini.readString(u"big", QString("KEY%1").arg(i), QString()), QString("v%1").arg(i));
        // Must reach the first line, "Key5 = v5", and not the duplicate that comes after all forty
        // keys.
        ini.writeString(u"big", u"key5", "five");
        // Goes after the last key line of the section, which is the duplicate, and before the
        // comment.
        ini.writeString(u"big", u"new", "n");
        QCOMPARE(ini.readString(u"big", u"key5", QString()), QString("five"));

        // The section starts empty and gains its keys one at a time, so any switch to another way
        // of searching happens in the middle of these writes.
        for (int i = 0; i < 30; ++i)
            ini.writeString(u"grows", QString("g%1").arg(i), QString::number(i));
        for (int i = 0; i < 30; ++i) {
            // Each key is rewritten under another letter case with twice its number, so g1 ends as
            // 2 and g29 as 58. A failed match would add a second line instead, and the read after
            // it would still see the old value.
            ini.writeString(u"GROWS", QString("G%1").arg(i), QString::number(i * 2));
            QCOMPARE(ini.readString(u"grows", QString("g%1").arg(i), QString()), QString::number(i * 2));
        }
        // One past the last key written, g29, so a name that merely resembles the others must not
        // match.
        QCOMPARE(ini.readString(u"grows", u"g30", "missing"), QString("missing"));

        const QByteArray bytes = saved(ini);
        QVERIFY(bytes.contains("Key4 = v4\nKey5 =five\nKey6 = v6\n"));
        QVERIFY(bytes.contains(
            "Key39 = v39\nkey5=duplicate\nnew=n\n; end of big\n[BIG]\nkey1=later section\n[grows]\ng0=0\ng1=2\n"));
        // [grows] is the last section, so the file ending in its last key shows that the rewrites
        // added no lines.
        QVERIFY(bytes.endsWith("g29=58\n"));
    }

    // Values as bytes: read as they stand in the file, whatever code page they are in,
    // and written back byte for byte.
    void bytesAsTheyStand_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("cp1252") << QByteArray("j\xFCrgen");
        // Split because c is a hex digit and would be taken into the escape before it.
        QTest::newRow("U+FEFF first") << QByteArray("\xEF\xBB\xBF"
                                                    "carol");
        // C3 opens a two-byte character and its second byte is missing. Readers of text must pick
        // a decoding for this; readBytes() has to return it unchanged.
        QTest::newRow("cut UTF-8 sequence") << QByteArray("ab\xC3");
        QTest::newRow("UTF-8") << QByteArray("caf\xC3\xA9");
        QTest::newRow("C1 controls") << QByteArray("\x85\x9F\x01");
    }
    void bytesAsTheyStand()
    {
        QFETCH(QByteArray, value);
        qb::IniFile ini = loadFrom("[s]\nk=" + value + "\n");
        // No decoding takes place here, in contrast to readString(), which would turn the byte FC
        // into a character that UTF-8 writes as two bytes.
        QCOMPARE(ini.readBytes(u"s", u"k", "<fallback>"), value);
        QCOMPARE(ini.readBytes(u"s", u"missing", "<fallback>"), QByteArray("<fallback>"));
        // Copies the value from one key to another without passing through QString; the file must
        // then hold the same bytes twice.
        ini.writeBytes(u"s", u"copy", ini.readBytes(u"s", u"k", QByteArray()));
        const QString path = newPath();
        ini.save(path);
        QCOMPARE(readFile(path), "[s]\nk=" + value + "\ncopy=" + value + "\n");
    }

    // A value is written as far as the file can hold it and read back the same.
    void valueWrittenAsFarAsTheFormatHoldsIt_data()
    {
        // The rows give the value written and the one key line the file should then hold.
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("line");
        // Cut at the LF: written in full, the rest would become a line of its own and add a key
        // named "second".
        QTest::newRow("line break") << QStringLiteral("first\nsecond=x") << QByteArray("k=first\n");
        // Cut at the LF as well, which leaves a CR at the end, and that goes too.
        QTest::newRow("CR LF") << QStringLiteral("one\r\ntwo") << QByteArray("k=one\n");
        // Reading stops at a NUL, so writing stops there as well and the file holds no text that
        // can't be read back.
        QTest::newRow("NUL") << QStringLiteral("pass") + QChar(u'\0') + QStringLiteral("word")
                             << QByteArray("k=pass\n");
        // CRs at the end would be trimmed on reading, so they aren't written; a CR with text after
        // it, as in the next row, is.
        QTest::newRow("CRs at the end") << QStringLiteral("21\r\r") << QByteArray("k=21\n");
        QTest::newRow("CR inside") << QStringLiteral("a\rb") << QByteArray("k=a\rb\n");
    }
    void valueWrittenAsFarAsTheFormatHoldsIt()
    {
        QFETCH(QString, value);
        QFETCH(QByteArray, line);
        qb::IniFile ini;
        ini.writeString(u"s", u"k", value);
        // A new object writes the section header first and then the key's line, and nothing else.
        QCOMPARE(saved(ini), "[s]\n" + line);
        const QString read = loadFrom(saved(ini)).readString(u"s", u"k", QString());
        QCOMPARE(loadFrom("[s]\n" + line).readString(u"s", u"k", QString()), read);
    }

    // Reading, writing every value back and reading again gives the same values, and a
    // second save changes nothing more.
    void readWriteReadIsStable_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("CR CR LF") << QByteArray("[s]\r\r\nk=21\r\r\nj=x\r\n");
        QTest::newRow("NUL in a line") << withNul("[s]\nk=v\0tail\nj=w\n");
        QTest::newRow("CR inside") << QByteArray("[s]\nk=a\rb\n");
        QTest::newRow("lone CR line") << QByteArray("[s]\n\r\nk=v\n");
        QTest::newRow("CR then a blank") << QByteArray("[s]\nk=\r \nj=\"quoted host\"\r \n");
    }
    // Three states are compared: the file as loaded, the same file with its values written back,
    // and that result loaded again.
    void readWriteReadIsStable()
    {
        QFETCH(QByteArray, content);
        const qb::IniFile first = loadFrom(content);
        // The edits go into a copy, so that first still gives the values as loaded for the
        // comparison below.
        qb::IniFile rewritten = first;
        for (const char16_t *key : {u"k", u"j"})
            rewritten.writeString(u"s", key, first.readString(u"s", key, QStringLiteral("<none>")));
        const qb::IniFile second = loadFrom(saved(rewritten));
        for (const char16_t *key : {u"k", u"j"})
            QCOMPARE(second.readString(u"s", key, QStringLiteral("<none>")),
                     first.readString(u"s", key, QStringLiteral("<none>")));
        // Loads and saves the result once more without edits, which must not change a byte.
        QCOMPARE(saved(loadFrom(saved(rewritten))), saved(rewritten));
    }

    void saveWritesPrivatelyAndReadsBack()
    {
        // A folder of its own, so that the listing at the end shows just what this save left
        // there.
        const QString folder = m_dir.filePath("private");
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + "/quillbox.ini";
        writeFile(path, "[s]\nold=1\n");
        // Readable by others before the save, so the 0600 expected below must come from save() and
        // not from the file's earlier mode.
        setPermissionBits(path, 0644);
        qb::IniFile ini = qb::IniFile::load(path);
        ini.writeString(u"s", u"k", QString::fromUtf8("v\xC3\xA9"));
        ini.save(path);

        QCOMPARE(readFile(path), QByteArray("[s]\nold=1\nk=v\xC3\xA9\n"));
        QCOMPARE(permissionBits(path), mode_t(0600));
        QCOMPARE(qb::IniFile::load(path).readString(u"s", u"k", QString()), QString::fromUtf8("v\xC3\xA9"));
        // Hidden entries are listed too, so that a temporary file left behind by the save would be
        // noticed.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"quillbox.ini"});
    }

    // Root saving a user's file leaves it that user's.
    void saveKeepsTheOwner()
    {
        // Without root the chown below would fail, so the case is skipped, not failed.
        if (geteuid() != 0)
            QSKIP("only root can give a file to another user");
        const QString path = newPath();
        writeFile(path, "[s]\nk=1\n");
        const QByteArray native = QFile::encodeName(path);
        // User and group get different numbers, so a save that mixed them up or kept just one of
        // them would be caught.
        QCOMPARE(::chown(native.constData(), 4321, 4322), 0);
        qb::IniFile ini = qb::IniFile::load(path);
        ini.writeString(u"s", u"k", "2");
        ini.save(path);
        struct stat info {};
        QCOMPARE(::stat(native.constData(), &info), 0);
        QCOMPARE(info.st_uid, uid_t(4321));
        QCOMPARE(info.st_gid, gid_t(4322));
        QCOMPARE(readFile(path), QByteArray("[s]\nk=2\n"));
    }

    void saveThroughSymlinkKeepsTheLink()
    {
        const QString target = newPath();
        const QString link = m_dir.filePath("link.ini");
        writeFile(target, "[s]\nk=1\n");
        QVERIFY(QFile::link(target, link));
        qb::IniFile ini = qb::IniFile::load(link);
        ini.writeString(u"s", u"k", "2");
        // Saves through the link's path. Replacing what stands at that path would turn the link
        // into a plain file and leave the target with its old value, so both are checked below.
        ini.save(link);
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(readFile(target), QByteArray("[s]\nk=2\n"));
    }

    // Tests run as root in CI, so read-only must be refused by its mode bits, not only
    // by what the system would allow.
    void saveRefusesReadOnlyFile()
    {
        const QString path = newPath();
        writeFile(path, "[s]\nk=old\n");
        // Set after the content is written, since the mode would stop an ordinary user from
        // writing it.
        setPermissionBits(path, 0444);
        qb::IniFile ini = qb::IniFile::load(path);
        ini.writeString(u"s", u"k", "new");
        try {
            ini.save(path);
            // Reached when save() returned without throwing; QFAIL records the failure and leaves
            // the test.
            QFAIL("saved over a read-only file");
        } catch (const qb::FileWriteError &error) {
            QCOMPARE(QString::fromUtf8(error.what()), "Unable to write to " + QFileInfo(path).absoluteFilePath());
        }
        // A refused save must leave both the content and the mode as they were.
        QCOMPARE(readFile(path), QByteArray("[s]\nk=old\n"));
        QCOMPARE(permissionBits(path), mode_t(0444));
    }

    // A folder that can't be written can't have its file replaced: a file that can
    // be written is written in place, keeping its mode; any other is refused.
    void readOnlyFolder_data()
    {
        QTest::addColumn<int>("fileMode"); // -1: no file
        QTest::addColumn<bool>("written");
        QTest::newRow("file anyone may write") << 0666 << true;
        QTest::newRow("file of one's own") << 0644 << true;
        QTest::newRow("read-only file") << 0444 << false;
        // With no file there is nothing to write in place, and creating one needs write access to
        // the folder.
        QTest::newRow("no file") << -1 << false;
    }
    void readOnlyFolder()
    {
        QFETCH(int, fileMode);
        QFETCH(bool, written);
        const QString folder = m_dir.filePath(QString("locked%1").arg(++m_count));
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + "/quillbox.ini";
        // Longer than what will be saved, so writing in place must also shorten the file; bytes
        // left over at the end would fail the comparison below.
        const QByteArray old = "; kept\r\n[s]\r\nk=old value that is longer\r\n";
        if (fileMode >= 0) {
            writeFile(path, old);
            setPermissionBits(path, mode_t(fileMode));
        }
        // Records the inode for the check at the end. With no file the call fails and the zeroed
        // struct goes unused.
        struct stat before {};
        ::stat(QFile::encodeName(path).constData(), &before);
        // Locked after the file is in place, since creating it needs a writable folder. The rows
        // expect the same outcome when run as root, which these mode bits alone would not hold
        // back.
        setPermissionBits(folder, 0555);
        qb::IniFile ini = qb::IniFile::load(path);
        ini.writeString(u"s", u"k", "new");
        bool refused = false;
        try {
            ini.save(path);
        } catch (const qb::FileWriteError &error) {
            refused = true;
            QCOMPARE(QString::fromUtf8(error.what()), "Unable to write to " + path);
        }
        // Unlocked before the checks below, because a failing QCOMPARE returns at once and would
        // leave a folder that an ordinary user's m_dir can't empty.
        setPermissionBits(folder, 0755);

        QCOMPARE(!refused, written);
        if (fileMode >= 0) {
            QCOMPARE(readFile(path), written ? QByteArray("; kept\r\n[s]\r\nk=new\r\n") : old);
            // The mode stays as it was, unlike a save in a writable folder, which leaves 0600.
            QCOMPARE(permissionBits(path), mode_t(fileMode));
            struct stat after {};
            ::stat(QFile::encodeName(path).constData(), &after);
            // The same inode means the file was written in place and not swapped for a new one
            // under the same name.
            QCOMPARE(after.st_ino, before.st_ino);
        }
        // No temporary file may remain, and a refused save must not have created the missing file.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
                 fileMode >= 0 ? QStringList{"quillbox.ini"} : QStringList{});
    }

    // A write in place that fails part way (here: past the file size limit) puts the
    // old contents back.
    void failedWriteInPlaceRestoresTheFile()
    {
        const QString folder = m_dir.filePath("limited");
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + "/quillbox.ini";
        const QByteArray old = "[s]\nk=small\n";
        writeFile(path, old);
        // The locked folder makes save() write in place, the way of saving in which a failure can
        // damage the old contents.
        setPermissionBits(folder, 0555);
        qb::IniFile ini = qb::IniFile::load(path);
        // Far above the 4096 bytes allowed below, so the write can't finish.
        ini.writeString(u"s", u"k", QString(100000, u'x'));

        struct rlimit previous {};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        struct rlimit limited = previous;
        // Lowers just the soft limit. The hard one stays as it was, so the process can raise the
        // soft limit again afterwards.
        limited.rlim_cur = 4096;
        // By default this signal ends the process when a write passes the limit. Ignored, the
        // write fails with an error that save() can handle.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        bool refused = false;
        try {
            ini.save(path);
        } catch (const qb::FileWriteError &) {
            refused = true;
        }
        ::setrlimit(RLIMIT_FSIZE, &previous);
        // The limit and the handler belong to the whole process, so both are put back before any
        // check can return from the test.
        std::signal(SIGXFSZ, previousHandler);
        setPermissionBits(folder, 0755);

        QVERIFY(refused);
        // The old contents are 12 bytes and fit under the limit, so they can be put back while it
        // still applies.
        QCOMPARE(readFile(path), old);
    }

    void saveErrorNamesTheFullPath()
    {
        // A relative path is reported as the full path; a missing folder can't be written.
        const QString previous = QDir::currentPath();
        // The current folder is process-wide; the earlier one is restored at the end for the cases
        // that follow.
        QVERIFY(QDir::setCurrent(m_dir.path()));
        qb::IniFile ini;
        ini.writeString(u"s", u"k", "v");
        try {
            ini.save("no-such-folder/quillbox.ini");
            QFAIL("saved into a missing folder");
        } catch (const qb::FileWriteError &error) {
            // The relative path must appear joined to the current folder, so that the message
            // names a place the user can find.
            QCOMPARE(QString::fromUtf8(error.what()),
                     "Unable to write to " + QDir(m_dir.path()).filePath("no-such-folder/quillbox.ini"));
        }
        QVERIFY(QDir::setCurrent(previous));
    }
};

// Supplies main() with a core application and no GUI, so the tests run without a display. The moc
// file is included below because a Q_OBJECT class defined in a source file needs its generated
// code in the same unit.
QTEST_GUILESS_MAIN(TestIniFile)
#include "test_ini_file.moc"
