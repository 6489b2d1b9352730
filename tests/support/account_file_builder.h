#pragma once
// Account files as a test writes them by hand.
#include <QByteArray>
#include <QList>
#include <QString>

struct AccountEntry {
    QString host = QStringLiteral("127.0.0.1");
    QString port = QStringLiteral("4006");
    QString user = QStringLiteral("someone");
    QString password = QStringLiteral("replacemenowok"); // written as it is (plain)
    QString editor = QStringLiteral("/bin/true");
};

// "[general]" with the count, then one "account_<n>" section per entry, in order.
QByteArray accountFileText(const QList<AccountEntry> &entries);
