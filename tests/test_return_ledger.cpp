// The returns of a connection whose server answers each one, matched to their answers
// by name and by the SHA-256 of the body sent.
#include "session/return_ledger.h"

#include <QCryptographicHash>
#include <QtTest>

using qb::ReturnLedger;
using qb::wire::ReturnStatus;

namespace {

QByteArray hashOf(const QByteArray &body)
{
    return QCryptographicHash::hash(body, QCryptographicHash::Sha256);
}

ReturnStatus answer(ReturnStatus::Kind kind, const QByteArray &name, const QByteArray &body = {})
{
    ReturnStatus status;
    status.kind = kind;
    status.name = name;
    if (kind == ReturnStatus::Kind::Stored || kind == ReturnStatus::Kind::Kept)
        status.sha256 = hashOf(body);
    return status;
}

// What is left unanswered, as "name:body-hash-prefix[:held]".
QStringList left(const ReturnLedger &ledger)
{
    QStringList out;
    for (const ReturnLedger::Sent &sent : ledger.unanswered())
        out << QString::fromLatin1(sent.name + ':' + sent.sha256.toHex().left(8) + (sent.held ? ":held" : ""));
    return out;
}

QString entry(const QByteArray &name, const QByteArray &body, bool held = false)
{
    return QString::fromLatin1(name + ':' + hashOf(body).toHex().left(8) + (held ? ":held" : ""));
}

} // namespace

class TestReturnLedger : public QObject {
    Q_OBJECT
private slots:
    // What goes in is the name of the header and the hash of the body as sent.
    void keepsNameAndHashOfTheBody()
    {
        ReturnLedger ledger;
        ledger.sent("PUT a.txt 2\none\ntwo\n");
        ledger.sent("not a return");
        QCOMPARE(left(ledger), QStringList{entry("a.txt", "one\ntwo\n")});
    }

    // Of two returns of one name, a STORED goes to the one whose bytes it names, the
    // second first here; one of bytes never sent goes to the oldest, said to differ.
    void storedFindsItsReturnByHash()
    {
        ReturnLedger ledger;
        ledger.sent("PUT a.txt 1\nfirst\n");
        ledger.sent("PUT a.txt 1\nsecond\n");
        ledger.sent("PUT b.txt 1\nbee\n");

        ReturnLedger::Match match = ledger.answer(answer(ReturnStatus::Kind::Stored, "a.txt", "second\n"));
        QVERIFY(match.found && match.sameHash);
        QCOMPARE(match.sentHash, hashOf("second\n"));
        QCOMPARE(left(ledger), (QStringList{entry("a.txt", "first\n"), entry("b.txt", "bee\n")}));

        match = ledger.answer(answer(ReturnStatus::Kind::Kept, "a.txt", "never sent\n"));
        QVERIFY(match.found && !match.sameHash);
        QCOMPARE(match.sentHash, hashOf("first\n"));
        QCOMPARE(left(ledger), QStringList{entry("b.txt", "bee\n")});

        match = ledger.answer(answer(ReturnStatus::Kind::Stored, "c.txt", "see\n"));
        QVERIFY(!match.found);
        QCOMPARE(left(ledger), QStringList{entry("b.txt", "bee\n")});
    }

    // HELD marks the oldest return of its name not held yet and keeps it for its
    // STORED; REFUSED settles the oldest not held.
    void heldWaitsRefusedSettles()
    {
        ReturnLedger ledger;
        ledger.sent("PUT a.txt 1\nfirst\n");
        ledger.sent("PUT a.txt 1\nsecond\n");
        QVERIFY(ledger.answer(answer(ReturnStatus::Kind::Held, "a.txt")).found);
        QCOMPARE(left(ledger), (QStringList{entry("a.txt", "first\n", true), entry("a.txt", "second\n")}));

        const ReturnLedger::Match refused = ledger.answer(answer(ReturnStatus::Kind::Refused, "a.txt"));
        QVERIFY(refused.found);
        QCOMPARE(refused.sentHash, hashOf("second\n"));
        QCOMPARE(left(ledger), QStringList{entry("a.txt", "first\n", true)});
        QVERIFY(!ledger.answer(answer(ReturnStatus::Kind::Held, "a.txt")).found);

        QVERIFY(ledger.answer(answer(ReturnStatus::Kind::Stored, "a.txt", "first\n")).sameHash);
        QCOMPARE(left(ledger), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestReturnLedger)
#include "test_return_ledger.moc"
