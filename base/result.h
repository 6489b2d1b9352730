#pragma once
// A value or the reason it could not be had: Result<T> holds either the value or one
// short line of text that says why not, Result<> either success or the reason. The
// reason is ready for a log or for standard error. The server's error rule is built
// on it (see server/result.h).
#include <QByteArray>

#include <optional>
#include <utility>

namespace qb {

// What a failing function returns; converts to any Result.
struct Failure {
    explicit Failure(QByteArray why, int errorNumber = 0)
        : reason(std::move(why)),
          error(errorNumber)
    {
    }

    QByteArray reason;
    // The errno behind it, when a system call failed, for a caller that acts on the
    // kind of failure (a name that is taken, a file it may not replace); else 0.
    int error;
};

template <typename T = void>
class [[nodiscard]] Result {
public:
    Result(T value)
        : m_value(std::move(value))
    {
    }
    Result(Failure failure)
        : m_reason(std::move(failure.reason)),
          m_error(failure.error)
    {
    }

    explicit operator bool() const { return m_value.has_value(); }
    T &operator*() { return *m_value; }
    const T &operator*() const { return *m_value; }
    T *operator->() { return &*m_value; }
    const T *operator->() const { return &*m_value; }
    // Why it failed; empty on success.
    const QByteArray &reason() const { return m_reason; }
    // The failure's errno (Failure::error); 0 on success.
    int error() const { return m_error; }

private:
    std::optional<T> m_value;
    QByteArray m_reason;
    int m_error = 0;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure)
        : m_failed(true),
          m_reason(std::move(failure.reason)),
          m_error(failure.error)
    {
    }

    explicit operator bool() const { return !m_failed; }
    const QByteArray &reason() const { return m_reason; }
    int error() const { return m_error; }

private:
    bool m_failed = false;
    QByteArray m_reason;
    int m_error = 0;
};

} // namespace qb
