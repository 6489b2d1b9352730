#pragma once
// One server entry of the account list. The five fields are eight-bit texts: the
// bytes as the account file holds them, which go to the wire (user and password), to
// the editor's start (editor) and back to the file unchanged, whatever code page they
// are in. None is checked here, and the port stays text until a connection needs it
// as a number. shownText() (platform/eight_bit_text.h) is how a field is shown.
// Settings beyond the five are off unless the account file turns them on.
#include <QByteArray>

namespace qb {

struct Account {
    QByteArray hostname;
    QByteArray port;
    QByteArray user;
    QByteArray password; // plain while the program runs; protected only in the file
    QByteArray editor;   // the editor program, as core.editor is written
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
    QByteArray unreadablePassword = {};

    bool passwordUnreadable() const { return !unreadablePassword.isEmpty(); }

    friend bool operator==(const Account &, const Account &) = default;
};

} // namespace qb
