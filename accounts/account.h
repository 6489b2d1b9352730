#pragma once
// One server entry of the account list. All five fields are free text: none is
// checked here, and the port stays text until a connection needs it as a number.
// Settings beyond the five are off unless the account file turns them on.
#include <QString>

namespace qb {

struct Account {
    QString hostname;
    QString port;
    QString user;
    QString password; // plain text while the program runs; protected only in the file
    QString editor;   // path of the editor program
    // Received files are stored under the server's names, each in a private folder
    // of its own, instead of as TMP<n>.$$$ (window titles, syntax highlighting).
    bool filesNamedAfterServer = false;
    // The connection is TLS: the server is trusted by a certificate authority, by
    // the fingerprint remembered for it, or by the user at the first connection.
    bool secureConnection = false;
    // A connection that ends by anything but Disconnect (the server closing it, a
    // reset, a dead link) is opened again by itself, after a growing pause.
    bool reconnect = false;
    // The password's value as the account file holds it, when this user's key can't
    // open it (the password is then empty and must not be used): it is written back
    // unchanged until a new password is typed. Empty for a password that was read.
    QString unreadablePassword = {};

    bool passwordUnreadable() const { return !unreadablePassword.isEmpty(); }

    friend bool operator==(const Account &, const Account &) = default;
};

} // namespace qb
