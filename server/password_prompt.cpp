/*
 * Reads a user name and a password from standard input, line by line through readLine(). isatty()
 * chooses the way: prompts and a repeated password without echo on a terminal, plain lines
 * otherwise. Prompts go to standard error, so they don't mix with standard output. The password is
 * moved into Credentials, whose destructor wipes it.
 */
#include "server/password_prompt.h"

#include "base/secure_wipe.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <termios.h>
#include <unistd.h>

namespace qb::serve {

namespace {

// One line from standard input without its LF (and without a CR before it).
// Returns nullopt at the end of input.
std::optional<QByteArray> readLine()
{
    char *buffer = nullptr;
    size_t capacity = 0;
    const ssize_t length = getline(&buffer, &capacity, stdin);
    if (length < 0) {
        std::free(buffer);
        return std::nullopt;
    }
    QByteArray line(buffer, length);
    // The whole capacity, not only the line, and before free(), which would give the memory back
    // with the password in it.
    qb::wipe(buffer, capacity);
    std::free(buffer);
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// Prompts on the terminal and reads a line with echo off.
std::optional<QByteArray> readSecretLine(const char *prompt)
{
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    termios saved{};
    const bool haveTerminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (haveTerminal) {
        termios quiet = saved;
        // Only ECHO goes; line editing stays on, so backspace still works. TCSAFLUSH also drops
        // what was typed ahead but not yet read.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::optional<QByteArray> line = readLine();
    if (haveTerminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The Enter that ended the line wasn't echoed either.
        std::fputc('\n', stderr);
    }
    return line;
}

// This overload hides qb::wipe() from unqualified calls in this namespace, hence the explicit qb::
// where that one is meant.
void wipe(std::optional<QByteArray> &secret)
{
    if (secret)
        qb::wipe(*secret);
}

} // namespace

Credentials::~Credentials()
{
    qb::wipe(password);
}

Result<Credentials> readCredentials()
{
    const bool interactive = isatty(STDIN_FILENO);
    if (interactive) {
        std::fputs("User name: ", stderr);
        std::fflush(stderr);
    }
    const std::optional<QByteArray> user = readLine();
    if (!user)
        return Failure{"no user name given on standard input"};

    std::optional<QByteArray> password;
    if (interactive) {
        password = readSecretLine("Password: ");
        std::optional<QByteArray> again = readSecretLine("Password again: ");
        // The end of input at either prompt also counts as a difference.
        const bool same = password && again && *password == *again;
        wipe(again);
        if (!same) {
            wipe(password);
            return Failure{"the two passwords differ"};
        }
    } else {
        password = readLine();
    }
    // An empty line is an empty password, not a missing one; PasswordFile::makeEntry() refuses it.
    if (!password)
        return Failure{"no password given on standard input"};

    Credentials credentials;
    credentials.user = *user;
    credentials.password = std::move(*password); // moved, so one copy to wipe
    return credentials;
}

} // namespace qb::serve
