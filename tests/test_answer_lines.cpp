// The lines a quillbox/2 server answers file returns with, as the client reads them:
// every field where it belongs, or the line is broken; other words are passed over.
#include "protocol/answer_lines.h"

#include <QtTest>

using qb::wire::AnswerLine;
using qb::wire::ReturnStatus;

// QFETCH and addColumn carry these enums through QVariant, which needs them declared as metatypes
// at global scope, before the class uses them.
Q_DECLARE_METATYPE(AnswerLine::Read)
Q_DECLARE_METATYPE(ReturnStatus::Kind)

namespace {

// 64 lower-case hex digits, 32 bytes once decoded. It needs letters among its digits, or the row
// made with toUpper() would equal the valid one.
const QByteArray kHex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

} // namespace

class TestAnswerLines : public QObject {
    Q_OBJECT
private slots:
    void readAnswerLine_data()
    {
        // Each row below streams its values in this order and with exactly these types. A bare
        // string literal would go in as a QString, hence the QByteArray(...) around those not
        // joined to kHex.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<AnswerLine::Read>("read");
        QTest::addColumn<ReturnStatus::Kind>("kind");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("keptAs");
        QTest::addColumn<QByteArray>("reason");
        using Read = AnswerLine::Read;
        using Kind = ReturnStatus::Kind;
        const QByteArray conflict = "k.txt.conflict-20261231T014849Z-127.0.0.2-38505";

        QTest::newRow("stored") << "STORED note3.txt " + kHex << Read::Status << Kind::Stored << QByteArray("note3.txt")
                                << QByteArray() << QByteArray();
        QTest::newRow("kept") << "KEPT k.txt " + conflict + " " + kHex + " changed" << Read::Status << Kind::Kept
                              << QByteArray("k.txt") << conflict << QByteArray("changed");
        // The why is judged by its form, not against a list of known words, and reaches the caller
        // unchanged.
        QTest::newRow("kept for a reason of a later server")
            << "KEPT k.txt " + conflict + " " + kHex + " moved-away" << Read::Status << Kind::Kept
            << QByteArray("k.txt") << conflict << QByteArray("moved-away");
        // Only the first two blanks separate fields here; the later ones belong to the reason.
        // KEPT differs: its why is a single word.
        QTest::newRow("held, the reason to the end")
            << QByteArray("HELD note3.txt No space left on device") << Read::Status << Kind::Held
            << QByteArray("note3.txt") << QByteArray() << QByteArray("No space left on device");
        QTest::newRow("refused") << QByteArray("REFUSED x.txt it can't be stored (Disk quota exceeded) and ...")
                                 << Read::Status << Kind::Refused << QByteArray("x.txt") << QByteArray()
                                 << QByteArray("it can't be stored (Disk quota exceeded) and ...");
        // Control bytes and bytes above ASCII are fine in a name, though both break a reason
        // further down. Tab and NUL are refused even in a name.
        QTest::newRow("a name of any bytes but blanks")
            << "STORED \xc3\xa9t\xc3\xa9\x01.txt " + kHex << Read::Status << Kind::Stored
            << QByteArray("\xc3\xa9t\xc3\xa9\x01.txt") << QByteArray() << QByteArray();

        // The values after Read::Other only fill the columns, as a row must have them all; the
        // test returns before it looks at them.
        const auto other = [](const char *row, const QByteArray &line) {
            QTest::newRow(row) << line << Read::Other << Kind::Refused << QByteArray() << QByteArray() << QByteArray();
        };
        other("another word", "NOTED a.txt something");
        other("the refusal of a log-in", "quillbox-serve: log-in refused");
        other("a word in lower case", "stored a.txt " + kHex);
        other("empty", "");

        const auto broken = [](const char *row, const QByteArray &line) {
            QTest::newRow(row) << line << Read::Broken << Kind::Refused << QByteArray() << QByteArray() << QByteArray();
        };
        // A known first word settles that the line is an answer, so what is missing after it makes
        // it Broken, not Other.
        broken("the word alone", "STORED");
        broken("no hash", "STORED a.txt");
        broken("hash in capitals", "STORED a.txt " + kHex.toUpper());
        // QByteArray::fromHex would still give 32 bytes for these 63 digits, and also for the next
        // row, where it skips the g. The length and the digits must be checked before decoding.
        broken("hash too short", "STORED a.txt " + kHex.chopped(1));
        broken("hash not hex", "STORED a.txt " + kHex.chopped(1) + "g");
        broken("a field more", "STORED a.txt " + kHex + " more");
        broken("a space at the end", "STORED a.txt " + kHex + " ");
        broken("two spaces", "STORED  a.txt " + kHex);
        broken("a CR at the end", "STORED a.txt " + kHex + "\r");
        broken("a tab in the name", "STORED a\tb " + kHex);
        // The length 11 counts the NUL and the blank after b; without it the literal would end at
        // "STORED a".
        broken("a NUL in the name", QByteArray("STORED a\0b ", 11) + kHex);
        broken("kept without why", "KEPT k.txt " + conflict + " " + kHex);
        broken("kept with a why of two words", "KEPT k.txt " + conflict + " " + kHex + " changed now");
        broken("kept with a why in capitals", "KEPT k.txt " + conflict + " " + kHex + " Changed");
        // The hash moves into the conflict file's place and "changed" into the hash's, which
        // leaves no why.
        broken("kept without its conflict file", "KEPT k.txt " + kHex + " changed");
        broken("held without a reason", "HELD a.txt");
        broken("held with an empty reason", "HELD a.txt ");
        broken("a reason with a control byte", "REFUSED a.txt no\x01way");
        broken("a reason with a byte above ASCII", "REFUSED a.txt non \xc3\xa9");
    }
    void readAnswerLine()
    {
        QFETCH(QByteArray, line);
        QFETCH(AnswerLine::Read, read);
        const AnswerLine got = qb::wire::readAnswerLine(line);
        QCOMPARE(got.read, read);
        if (read != AnswerLine::Read::Status)
            return;
        QFETCH(ReturnStatus::Kind, kind);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, keptAs);
        QFETCH(QByteArray, reason);
        QCOMPARE(got.status.kind, kind);
        QCOMPARE(got.status.name, name);
        QCOMPARE(got.status.keptAs, keptAs);
        QCOMPARE(got.status.reason, reason);
        // Only these two kinds carry a hash, kept as raw bytes rather than hex; for Held and
        // Refused it must be empty.
        const bool hashed = kind == ReturnStatus::Kind::Stored || kind == ReturnStatus::Kind::Kept;
        QCOMPARE(got.status.sha256, hashed ? QByteArray::fromHex(kHex) : QByteArray());
    }

    // The line the client sends brings its own LF, whereas readAnswerLine takes lines without one.
    void holdingLine() { QCOMPARE(qb::wire::holdingLine("note3.txt"), QByteArray("HOLDING note3.txt\n")); }
};

QTEST_GUILESS_MAIN(TestAnswerLines)
#include "test_answer_lines.moc"
