#pragma once
// The errors that the platform layer raises. They leave the handler in which they
// occur and end in the top-level error handler (see error_guard.h), which shows the
// message in the error box; the program then goes on.
#include <QString>

#include <stdexcept>
#include <string>

namespace qb {

class PlatformError : public std::runtime_error {
public:
    explicit PlatformError(const QString &message)
        : std::runtime_error(message.toStdString()),
          m_message(message)
    {
    }
    explicit PlatformError(const char *message)
        : PlatformError(QString::fromUtf8(message))
    {
    }

    // The whole message. what() is a C string and ends at a NUL the message may hold
    // (a port text typed with one, say); this does not.
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// A text that is not a valid integer (StrToInt).
class ConvertError : public PlatformError {
public:
    using PlatformError::PlatformError;
};

// A failure of the client socket (lookup, connect, send, receive).
class SocketError : public PlatformError {
public:
    using PlatformError::PlatformError;
};

// A file that cannot be written (the account file).
class FileWriteError : public PlatformError {
public:
    using PlatformError::PlatformError;
};

} // namespace qb
