#include "protocol/push_back_text.h"
#include "session/push_back_file.h"

#include "support/file_helpers.h"

#include <QtTest>

#include <cerrno>
#include <sys/stat.h>

using qb::PushBackStatus;
using qb::PushBackText;

class TestPushBackText : public QObject {
    Q_OBJECT
private slots:
    void normalise_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("lines");
        QTest::newRow("empty file: one empty line") << QByteArray() << QByteArray("\n") << 1;
        QTest::newRow("no final LF") << QByteArray("abc") << QByteArray("abc\n") << 1;
        QTest::newRow("final LF kept") << QByteArray("abc\n") << QByteArray("abc\n") << 1;
        QTest::newRow("CR LF lines") << QByteArray("a\r\nb\r\n") << QByteArray("a\nb\n") << 2;
        QTest::newRow("as the receiver stores it") << QByteArray("a\r\nb") << QByteArray("a\nb\n") << 2;
        QTest::newRow("CR-only lines run together") << QByteArray("a\rb\rc\r") << QByteArray("abc\n") << 1;
        QTest::newRow("only CRs") << QByteArray("\r\r\r") << QByteArray("\n") << 1;
        QTest::newRow("empty lines") << QByteArray("\n\n") << QByteArray("\n\n") << 2;
        QTest::newRow("NUL bytes kept") << bytes("a\0b\n\0", 5) << bytes("a\0b\n\0\n", 6) << 2;
        QTest::newRow("8-bit bytes kept") << QByteArray("\xe4\xff\x80") << QByteArray("\xe4\xff\x80\n") << 1;
    }
    void normalise()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, body);
        QFETCH(int, lines);
        const PushBackText text = qb::normalisePushBack(file);
        QCOMPARE(text.body, body);
        QCOMPARE(text.lineCount, lines);

        // Fed as a file is read, in pieces cut anywhere: a piece of CRs alone, a CR
        // LF cut in two, the last byte in a piece of its own.
        for (const qsizetype pieceBytes : {1, 2, 3}) {
            qb::PushBackBuilder builder;
            for (qsizetype at = 0; at < file.size(); at += pieceBytes)
                builder.add(QByteArrayView(file).sliced(at, qMin(pieceBytes, file.size() - at)));
            QCOMPARE(builder.bodyBytes(), qint64(body.size()));
            const std::optional<PushBackText> built = builder.take();
            QVERIFY(built);
            QCOMPARE(built->body, body);
            QCOMPARE(built->lineCount, lines);
        }
    }

    // The body limit is 65,535 bytes: 65,534 bytes of text plus the added LF. A file
    // whose body would be longer is refused whole, never sent cut short, with the size
    // it would have.
    void readFromFile_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<PushBackStatus>("status");
        QTest::addColumn<qsizetype>("bodySize");
        QTest::addColumn<int>("lines");

        const QByteArray a65534(65534, 'a');
        QTest::newRow("small") << QByteArray("x\r\ny") << PushBackStatus::Ready << qsizetype(4) << 2;
        QTest::newRow("empty") << QByteArray() << PushBackStatus::Ready << qsizetype(1) << 1;
        QTest::newRow("65,534 bytes without LF") << a65534 << PushBackStatus::Ready << qsizetype(65535) << 1;
        QTest::newRow("65,535 bytes ending in LF") << a65534 + '\n' << PushBackStatus::Ready << qsizetype(65535) << 1;
        QTest::newRow("65,535 bytes without LF") << a65534 + 'a' << PushBackStatus::TooLong << qsizetype(65536) << 0;
        QTest::newRow("65,536 bytes") << a65534 + "a\n" << PushBackStatus::TooLong << qsizetype(65536) << 0;
        QTest::newRow("CRs don't count") << QByteArray(1000, '\r') + a65534 + "\r\n\r" << PushBackStatus::Ready
                                         << qsizetype(65535) << 1;
        QTest::newRow("8 MiB") << QByteArray(8 << 20, '\n') << PushBackStatus::TooLong << qsizetype(8 << 20) << 0;
        // Counted past the limit as before it: CRs left out, the LF that would be added in.
        QTest::newRow("CRs beyond the limit")
            << a65534 + QByteArray(20000, 'b') + "\r\r\r" << PushBackStatus::TooLong << qsizetype(85535) << 0;
    }
    void readFromFile()
    {
        QFETCH(QByteArray, file);
        QFETCH(PushBackStatus, status);
        QFETCH(qsizetype, bodySize);
        QFETCH(int, lines);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("TMP1.$$$");
        writeFile(path, file);

        PushBackText text{"untouched", -7};
        const qb::PushBackRead read = qb::readPushBackText(QFile::encodeName(path), text);
        QCOMPARE(read.status, status);
        QCOMPARE(read.bodyBytes, qint64(bodySize));
        if (status == PushBackStatus::Ready) {
            QCOMPARE(text.body, qb::normalisePushBack(file).body);
            QCOMPARE(text.body.size(), bodySize);
            QCOMPARE(text.lineCount, lines);
        } else {
            QCOMPARE(text.body, QByteArray("untouched"));
            QCOMPARE(text.lineCount, -7);
        }
        QCOMPARE(QFileInfo(path).size(), file.size()); // the file itself stays as it was
    }

    void readOnlyFileIsRead()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("edited");
        writeFile(path, "kept\r\n");
        // Leaves no write permission, even for the owner, so the reader must open the file for
        // reading only.
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        PushBackText text;
        QCOMPARE(qb::readPushBackText(QFile::encodeName(path), text).status, PushBackStatus::Ready);
        QCOMPARE(text.body, QByteArray("kept\n"));
    }

    // What an editor may leave at the path instead of a regular file is neither read
    // nor followed, and the reader never waits on it.
    void notARegularFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<PushBackStatus>("status");
        QTest::addColumn<int>("error");
        QTest::newRow("nothing there") << "missing" << PushBackStatus::Missing << 0;
        QTest::newRow("folder missing too") << "missing/edited" << PushBackStatus::Missing << 0;
        QTest::newRow("a folder") << "folder" << PushBackStatus::NotAFile << 0;
        QTest::newRow("a FIFO with no writer") << "fifo" << PushBackStatus::NotAFile << 0;
        QTest::newRow("a link to a regular file") << "link" << PushBackStatus::NotAFile << 0;
        QTest::newRow("a link to nothing") << "dangling link" << PushBackStatus::NotAFile << 0;
        // The path goes through a regular file as if it were a folder. The system reports ENOTDIR,
        // which is passed on, while the rows above carry no error number.
        QTest::newRow("a regular file taken for a folder") << "regular/edited" << PushBackStatus::CannotRead << ENOTDIR;
    }
    void notARegularFile()
    {
        QFETCH(QString, kind);
        QFETCH(PushBackStatus, status);
        QFETCH(int, error);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        writeFile(dir.filePath("regular"), "the link's target\n");
        QVERIFY(QDir(dir.path()).mkdir("folder"));
        // Opening a FIFO for reading normally blocks until a writer comes, so a reader that did
        // this would hang the test here.
        QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600), 0);
        // A relative target is resolved from the link's own folder, so this leads to the file
        // written above.
        QVERIFY(QFile::link("regular", dir.filePath("link")));
        QVERIFY(QFile::link("nowhere", dir.filePath("dangling link")));

        PushBackText text{"untouched", -7};
        const qb::PushBackRead read = qb::readPushBackText(QFile::encodeName(dir.filePath(kind)), text);
        QCOMPARE(read.status, status);
        QCOMPARE(read.error, error);
        QCOMPARE(text.body, QByteArray("untouched"));
        QCOMPARE(readFile(dir.filePath("regular")), QByteArray("the link's target\n"));
    }
};

// Needs no display: nothing here uses widgets, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestPushBackText)
#include "test_push_back_text.moc"
