#pragma once
// One server entry of the account list. All five fields are free text: none is
// checked here, and the port stays text until a connection needs it as a number.
#include <QString>

namespace qb {

struct Account {
    QString hostname;
    QString port;
    QString user;
    QString password; // plain text while the program runs; protected only in the file
    QString editor;   // path of the editor program

    friend bool operator==(const Account &, const Account &) = default;
};

} // namespace qb
