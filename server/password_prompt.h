#pragma once
// What `quillbox-serve passwd` reads from standard input: a user name, then a
// password, prompted for on a terminal (the password twice, without echo) and read
// as two lines from a pipe.
#include "server/result.h"

#include <QByteArray>

namespace qb::serve {

// The password is wiped when the object goes.
struct Credentials {
    QByteArray user;
    QByteArray password;

    Credentials() = default;
    Credentials(const Credentials &) = delete;
    Credentials &operator=(const Credentials &) = delete;
    Credentials(Credentials &&) = default;
    Credentials &operator=(Credentials &&) = default;
    ~Credentials();
};

// Fails with "no user name given on standard input", "no password given on
// standard input" or, on a terminal, "the two passwords differ".
Result<Credentials> readCredentials();

} // namespace qb::serve
