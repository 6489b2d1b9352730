/*
 * Pins down, byte for byte, the text messages of `qb::wire`: builders are compared with literal
 * bytes, and readers are run over good, bad and cut-off input. A block goes through `scanHeader`,
 * and the resulting `HeaderScan` goes together with the same block to `isFilePushHeader` or
 * `mayBecomeFilePushHeader`, which give the verdict. Reading a pushed file's header is lenient
 * about blanks and clamps large counts, while `parseFileReturnHeader` accepts just one exact
 * spelling. Two tests close the circle by giving a builder's output to the matching reader. The
 * tests share no state and open no connection.
 */
#include "protocol/wire_protocol.h"

#include "support/file_helpers.h"

#include <QtTest>

#include <limits>

using namespace qb::wire;

// Qt Test runs the private slots in order. A slot with a `_data` partner runs once per row of it,
// and QFETCH finds the values by column name, so the names and types in the two must agree.
class TestWireProtocol : public QObject {
    Q_OBJECT
private slots:
    // The line is user, one space, password, LF, with nothing trimmed, quoted or escaped. The
    // space stays even when a side is empty, so an empty password gives "someone " and the LF.
    void loginLine_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("both") << QByteArray("someone") << QByteArray("replacemenowok")
                              << QByteArray("someone replacemenowok\n");
        QTest::newRow("empty password") << QByteArray("someone") << QByteArray() << QByteArray("someone \n");
        QTest::newRow("empty user") << QByteArray() << QByteArray("pw") << QByteArray(" pw\n");
        QTest::newRow("both empty") << QByteArray() << QByteArray() << QByteArray(" \n");
        QTest::newRow("blanks and LF sent along")
            << QByteArray("a b") << QByteArray("c\nd") << QByteArray("a b c\nd\n");
        // `bytes` takes an explicit length because a QByteArray made from a plain literal would
        // end at the first NUL. The expected 7 bytes are u, NUL, v, space, p, NUL, LF.
        QTest::newRow("NUL does not cut") << bytes("u\0v", 3) << bytes("p\0", 2) << bytes("u\0v p\0\n", 7);
        QTest::newRow("8-bit bytes") << QByteArray("J\xc3\xb6rg") << QByteArray("\xff")
                                     << QByteArray("J\xc3\xb6rg \xff\n");
    }
    void loginLine()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, line);
        // The qualified name is needed despite the using directive: inside the class, the slot
        // `loginLine` hides the function of that name. The same holds for `scanHeader` and
        // `parseFileReturnHeader` below.
        QCOMPARE(qb::wire::loginLine(user, password), line);
    }

    // Both header builders end the line with LF themselves. Without a third argument
    // `filePushHeader` writes "x" as the third field, and a negative count is written out as it is
    // rather than refused.
    void fixedMessages()
    {
        QCOMPARE(pushRequest(), QByteArray("PUSH\n"));
        QCOMPARE(fileReturnHeader("notes.txt", 1), QByteArray("PUT notes.txt 1\n"));
        QCOMPARE(fileReturnHeader("a", 65535), QByteArray("PUT a 65535\n"));
        QCOMPARE(filePushHeader("notes.txt", 2), QByteArray("SENDING notes.txt 2 x\n"));
        QCOMPARE(filePushHeader("n", -3, "third"), QByteArray("SENDING n -3 third\n"));
    }

    // `filled` tells how far the scan got: 0 without a name, 1 with the name, 2 with the count
    // too, 3 with all fields. `bodyStart` is an offset into the block and stays 0 unless all three
    // were read. `header` is the separate verdict of `isFilePushHeader`.
    void scanHeader_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<int>("filled");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("count");
        QTest::addColumn<QByteArray>("third");
        QTest::addColumn<qsizetype>("bodyStart");
        QTest::addColumn<bool>("header");

        const QByteArray n256(256, 'n');
        const QByteArray t300(300, 't');
        // The stream order here must match the order of the addColumn calls above. Blocks given as
        // plain literals end at their first NUL, so the NUL rows further down pass `bytes`
        // instead.
        const auto row = [](const char *tag, const QByteArray &block, int filled, const QByteArray &name, int count,
                            const QByteArray &third, qsizetype bodyStart, bool header) {
            QTest::newRow(tag) << block << filled << name << count << third << bodyStart << header;
        };

        // The name fills offsets 8 to 16, the count is at 18, "x" at 20 and its LF at 21, so the
        // body starts at 22.
        row("canonical", "SENDING notes.txt 2 x\nab\ncd\n", 3, "notes.txt", 2, "x", 22, true);
        row("empty block", "", 0, {}, 0, {}, 0, false);
        row("lower case", "sending a 1 x\n", 0, {}, 0, {}, 0, false);
        row("mixed case", "Sending a 1 x\n", 0, {}, 0, {}, 0, false);
        row("SENDING alone", "SENDING", 0, {}, 0, {}, 0, false);
        row("SENDING and space only", "SENDING ", 0, {}, 0, {}, 0, false);
        // The pattern's blank matches the tab or nothing at all: the fields are read,
        // but the first eight bytes are not "SENDING ".
        row("tab after SENDING", "SENDING\ta 1 x\nb", 3, "a", 1, "x", 14, false);
        row("no space after SENDING", "SENDINGa 1 x\nb", 3, "a", 1, "x", 13, false);
        row("behind a greeting", "Welcome\nSENDING a 1 x\n", 0, {}, 0, {}, 0, false);
        row("several blanks", "SENDING   a \t 1  x\n", 3, "a", 1, "x", 19, true);
        // VT and FF are blanks too; no byte of 0x80 and above is, whatever a locale says.
        row("VT and FF blanks, 8-bit non-blanks", "SENDING \xa0\x85\v1\fx\n", 3, "\xa0\x85", 1, "x", 15, true);
        row("count 0", "SENDING a 0 x\nrest", 3, "a", 0, "x", 14, true);
        row("count -3", "SENDING a -3 x\n", 3, "a", -3, "x", 15, true);
        row("count +5", "SENDING a +5 x\n", 3, "a", 5, "x", 15, true);
        // A count that does not start with a number stops the scan with only the name filled; the
        // third field is then not tried.
        row("count abc", "SENDING a abc x\n", 1, "a", 0, {}, 0, false);
        row("sign without digit", "SENDING a - x\n", 1, "a", 0, {}, 0, false);
        // The count ends at the first byte that is not a digit, and no blank is required before
        // the third field: "5abc" gives 5 and "abc".
        row("count runs into third field", "SENDING a 5abc\nb", 3, "a", 5, "abc", 15, true);
        // A line break is a blank like the others, so the scan looks for the third field on the
        // next line. The first body line "l1" is taken for it, and the body starts at 15, with
        // "l2".
        row("third field missing, body follows", "SENDING a 2\nl1\nl2\n", 3, "a", 2, "l1", 15, true);
        row("third field missing, block ends", "SENDING a 2\n", 2, "a", 2, {}, 0, false);
        row("name only", "SENDING a", 1, "a", 0, {}, 0, false);
        // Just one byte is skipped after the third field. Here that is the CR at 13, so the body
        // starts at 14 with the LF still in it.
        row("ended by CR LF", "SENDING a 2 x\r\nl1\nl2\n", 3, "a", 2, "x", 14, true);
        row("split over lines", "SENDING a\n3\r\n\tx\nbody", 3, "a", 3, "x", 16, true);
        row("split from the word", "SENDING\na 3 x\n", 3, "a", 3, "x", 14, false);
        // With no byte after the third field there is nothing to skip: `bodyStart` is 13, the size
        // of the block. In the next row the LF is present and it becomes 14.
        row("ends with third field", "SENDING a 1 x", 3, "a", 1, "x", 13, true);
        row("ends one byte after", "SENDING a 1 x\n", 3, "a", 1, "x", 14, true);
        row("8-bit name", "SENDING \xe4\xf6\xfc 1 x\n", 3, "\xe4\xf6\xfc", 1, "x", 16, true);

        row("name of 256 bytes", "SENDING " + n256 + " 1 x\n", 3, n256, 1, "x", 8 + 256 + 5, true);
        // A field takes at most 256 bytes. The 257th "n" is left over and read as the count, which
        // fails, so one field is filled.
        row("name of 257 bytes", "SENDING " + n256 + "n 1 x\n", 1, n256, 0, {}, 0, false);
        row("name of 300 bytes", "SENDING " + n256 + QByteArray(44, 'n') + " 1 x\n", 1, n256, 0, {}, 0, false);
        // The cut-off rest of a long name is read as the count when it is a number.
        row("name of 257 bytes ending in a digit", "SENDING " + n256 + "7 3 x\n", 3, n256, 7, "3", 8 + 257 + 3, true);
        // The third field is cut at 256 bytes too, and the byte after it is skipped whatever it
        // is. Here that is another "t": the body starts at 12 + 257 = 269, with 43 more of them
        // before the LF.
        row("third field of 300 bytes", "SENDING a 1 " + t300 + "\n", 3, "a", 1, QByteArray(256, 't'), 12 + 257, true);

        // A NUL ends the scan as the end of a string would, so the fields behind it stay unread.
        // Directly after a finished third field it does no harm and counts as the one skipped
        // byte, as the row "NUL ends header" shows.
        row("NUL in name", bytes("SENDING a\0b 1 x\n", 16), 1, "a", 0, {}, 0, false);
        row("NUL after count", bytes("SENDING a 1\0x\n", 14), 2, "a", 1, {}, 0, false);
        row("NUL ends header", bytes("SENDING a 1 x\0body", 18), 3, "a", 1, "x", 14, true);
        row("NUL inside word", bytes("SEND\0ING a 1 x\n", 15), 0, {}, 0, {}, 0, false);

        const int max = std::numeric_limits<qint32>::max();
        const int min = std::numeric_limits<qint32>::min();
        row("largest count", "SENDING a 2147483647 x\n", 3, "a", max, "x", 23, true);
        row("lowest count", "SENDING a -2147483648 x\n", 3, "a", min, "x", 24, true);
        // A count outside the 32-bit range is clamped to the nearest limit and the header still
        // counts, so 2147483648 is read as 2147483647.
        row("count just too large saturates", "SENDING a 2147483648 x\n", 3, "a", max, "x", 23, true);
        row("huge count saturates", "SENDING a 99999999999999999999999 x\n", 3, "a", max, "x", 36, true);
        row("huge negative count saturates", "SENDING a -99999999999999999999999 x\n", 3, "a", min, "x", 37, true);
    }
    void scanHeader()
    {
        QFETCH(QByteArray, block);
        QFETCH(int, filled);
        QFETCH(QByteArray, name);
        QFETCH(int, count);
        QFETCH(QByteArray, third);
        QFETCH(qsizetype, bodyStart);
        QFETCH(bool, header);

        const HeaderScan scan = qb::wire::scanHeader(block);
        QCOMPARE(scan.fieldsFilled, filled);
        QCOMPARE(scan.name, name);
        QCOMPARE(scan.count, count);
        QCOMPARE(scan.thirdField, third);
        QCOMPARE(scan.bodyStart, bodyStart);
        // The verdict needs the block as well as the scan, since the scan can fill all three
        // fields of a block that does not begin with "SENDING " exactly.
        QCOMPARE(isFilePushHeader(block, scan), header);
    }

    // Where the scan stops at the end of the block, more bytes could still change what
    // it finds; the receiver holds such bytes when they may still become a header.
    void scanRunsOutOfBytes_data()
    {
        // `ranOut` means the scan stopped for want of bytes, and `endByteMissing` that the third
        // field is finished but the byte to skip after it has not come. `mayBecomeHeader` answers
        // only whether to wait for more, so it is false both for hopeless blocks and for headers
        // already complete.
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<bool>("ranOut");
        QTest::addColumn<bool>("endByteMissing");
        QTest::addColumn<bool>("mayBecomeHeader");
        const QByteArray n256(256, 'n');
        const QByteArray t256(256, 't');

        QTest::newRow("empty") << QByteArray() << true << false << true;
        QTest::newRow("part of the word") << QByteArray("SENDI") << true << false << true;
        QTest::newRow("word without space") << QByteArray("SENDING") << true << false << true;
        QTest::newRow("word and blanks") << QByteArray("SENDING \t") << true << false << true;
        QTest::newRow("in the name") << QByteArray("SENDING a") << true << false << true;
        // A name at full width can grow no further, but the count is still to come, so the scan
        // has run out of bytes.
        QTest::newRow("full-width name") << "SENDING " + n256 << true << false << true;
        QTest::newRow("in the count") << QByteArray("SENDING a 12") << true << false << true;
        QTest::newRow("sign only") << QByteArray("SENDING a -") << true << false << true;
        QTest::newRow("before the third field") << QByteArray("SENDING a 1 \r\n") << true << false << true;
        QTest::newRow("in the third field") << QByteArray("SENDING a 1 x") << true << false << true;
        // At 256 bytes the third field is finished without seeing what follows. There is nothing
        // left to wait for except the byte to skip, unlike in the row above, where "x" could still
        // grow.
        QTest::newRow("full-width third field") << "SENDING a 1 " + t256 << false << true << false;
        QTest::newRow("header with its end") << QByteArray("SENDING a 1 x\n") << false << false << false;
        QTest::newRow("third field ended by NUL") << bytes("SENDING a 1 x\0", 14) << false << false << false;
        QTest::newRow("NUL in the word") << bytes("SEN\0", 4) << false << false << false;
        QTest::newRow("NUL after the name") << bytes("SENDING a\0", 10) << false << false << false;
        // An "x" can't begin a number, so no further bytes would help, although the block ends
        // here.
        QTest::newRow("count not a number") << QByteArray("SENDING a x") << false << false << false;
        QTest::newRow("other word") << QByteArray("SENDIx") << false << false << false;
        QTest::newRow("lower case") << QByteArray("sending") << false << false << false;
        // The scan would go on, but the first eight bytes can never be "SENDING ".
        QTest::newRow("tab after the word") << QByteArray("SENDING\ta 1") << true << false << false;
        QTest::newRow("name right after the word") << QByteArray("SENDINGa 1") << true << false << false;
    }
    void scanRunsOutOfBytes()
    {
        QFETCH(QByteArray, block);
        QFETCH(bool, ranOut);
        QFETCH(bool, endByteMissing);
        QFETCH(bool, mayBecomeHeader);
        const HeaderScan scan = qb::wire::scanHeader(block);
        QCOMPARE(scan.ranOutOfBytes, ranOut);
        QCOMPARE(scan.endByteMissing, endByteMissing);
        QCOMPARE(mayBecomeFilePushHeader(block, scan), mayBecomeHeader);
    }

    // Every start of a header that stops before its third field has ended may still
    // become that header; from there on the scan reads what it reads in the whole.
    void startsOfHeadersMayBecomeHeaders_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("canonical") << QByteArray("SENDING notes.txt 12 x\n");
        // The scan ends at the CR, so the whole header is one byte longer than `bodyStart`. The
        // last pass of the loop thus also covers a block with a body byte in it.
        QTest::newRow("blanks and CR LF") << QByteArray("SENDING \t a\r\n-3 \v third\r\n");
        QTest::newRow("full-width fields") << "SENDING " + QByteArray(256, 'n') + " +7 " + QByteArray(256, 't') + "\n";
        QTest::newRow("ended by NUL") << bytes("SENDING a 1 x\0", 14);
    }
    void startsOfHeadersMayBecomeHeaders()
    {
        QFETCH(QByteArray, header);
        const HeaderScan whole = qb::wire::scanHeader(header);
        QVERIFY(isFilePushHeader(header, whole));
        // Every row includes the byte that ends its third field, so taking off one gives the
        // field's end. For the canonical row `bodyStart` is 23 and the end is 22.
        const qsizetype thirdFieldEnd = whole.bodyStart - 1;
        for (qsizetype size = 0; size <= header.size(); ++size) {
            const QByteArray start = header.first(size);
            const HeaderScan scan = qb::wire::scanHeader(start);
            const QByteArray at = "at " + QByteArray::number(size);
            // A start that stops right at the field's end is undecided only while the field is
            // shorter than `kFieldWidth`, since more bytes could lengthen it. The canonical row
            // still waits at size 22; the full-width row is complete at 524, with just its end
            // byte missing.
            if (size < thirdFieldEnd || (size == thirdFieldEnd && whole.thirdField.size() < kFieldWidth)) {
                QVERIFY2(mayBecomeFilePushHeader(start, scan), at);
                continue;
            }
            QVERIFY2(isFilePushHeader(start, scan) && !scan.ranOutOfBytes, at);
            QVERIFY2(scan.name == whole.name && scan.count == whole.count && scan.thirdField == whole.thirdField, at);
            QCOMPARE(scan.endByteMissing, size == thirdFieldEnd);
        }
    }

    // The body is added before scanning to show that `bodyStart` falls exactly behind what
    // `filePushHeader` wrote. A slash in the name comes through unchanged.
    void serverHeaderScansBack()
    {
        const QByteArray header = filePushHeader("dir/notes.txt", 42);
        const HeaderScan scan = qb::wire::scanHeader(header + "body\n");
        QVERIFY(isFilePushHeader(header, scan));
        QCOMPARE(scan.name, QByteArray("dir/notes.txt"));
        QCOMPARE(scan.count, 42);
        QCOMPARE(scan.bodyStart, header.size());
    }

    // Lines are given without their LF. Fields are separated by exactly one space, and the count
    // is plain digits with no sign or leading zero, though "0" itself is valid. Nothing may follow
    // it, not even a CR.
    void parseFileReturnHeader_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("count");
        QTest::newRow("canonical") << QByteArray("PUT notes.txt 3") << true << QByteArray("notes.txt") << 3;
        QTest::newRow("count 0") << QByteArray("PUT a 0") << true << QByteArray("a") << 0;
        QTest::newRow("largest count") << QByteArray("PUT a 2147483647") << true << QByteArray("a") << 2147483647;
        QTest::newRow("8-bit name") << QByteArray("PUT \xe4\xff 1") << true << QByteArray("\xe4\xff") << 1;
        // Unlike in `scanHeader`, a count above 2147483647 makes the line invalid instead of being
        // clamped.
        QTest::newRow("count too large") << QByteArray("PUT a 2147483648") << false << QByteArray() << 0;
        // The low 32 bits of 10000000000 alone are 1410065408, a plausible count, so a parser that
        // merely cut the number down would accept this line.
        QTest::newRow("eleven digits") << QByteArray("PUT a 10000000000") << false << QByteArray() << 0;
        QTest::newRow("lower case") << QByteArray("put a 1") << false << QByteArray() << 0;
        QTest::newRow("two spaces before name") << QByteArray("PUT  a 1") << false << QByteArray() << 0;
        QTest::newRow("two spaces before count") << QByteArray("PUT a  1") << false << QByteArray() << 0;
        QTest::newRow("tab separator") << QByteArray("PUT a\t1") << false << QByteArray() << 0;
        QTest::newRow("plus sign") << QByteArray("PUT a +1") << false << QByteArray() << 0;
        QTest::newRow("minus sign") << QByteArray("PUT a -1") << false << QByteArray() << 0;
        QTest::newRow("leading zero") << QByteArray("PUT a 01") << false << QByteArray() << 0;
        QTest::newRow("trailing blank") << QByteArray("PUT a 1 ") << false << QByteArray() << 0;
        QTest::newRow("trailing CR") << QByteArray("PUT a 1\r") << false << QByteArray() << 0;
        QTest::newRow("no count") << QByteArray("PUT a") << false << QByteArray() << 0;
        QTest::newRow("empty count") << QByteArray("PUT a ") << false << QByteArray() << 0;
        QTest::newRow("empty") << QByteArray() << false << QByteArray() << 0;
    }
    void parseFileReturnHeader()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, valid);
        QFETCH(QByteArray, name);
        QFETCH(int, count);
        const auto parsed = qb::wire::parseFileReturnHeader(line);
        QCOMPARE(parsed.has_value(), valid);
        // An invalid line yields no value to look into, so name and count are compared for valid
        // rows only; in the other rows those columns are fillers.
        if (valid) {
            QCOMPARE(parsed->name, name);
            QCOMPARE(parsed->count, count);
        }
    }

    void clientHeaderParsesBack()
    {
        QByteArray line = fileReturnHeader("notes.txt", 12);
        // The builder ends its line with LF but the parser expects the line without it. The
        // QVERIFY below leaves the test if parsing fails, before the result is dereferenced.
        line.chop(1);
        const auto parsed = qb::wire::parseFileReturnHeader(line);
        QVERIFY(parsed);
        QCOMPARE(parsed->name, QByteArray("notes.txt"));
        QCOMPARE(parsed->count, 12);
    }
};

// Nothing here needs a window, so the guiless main runs the tests without a display. The moc file
// is included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestWireProtocol)
#include "test_wire_protocol.moc"
