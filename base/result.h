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
    QByteArray reason;
};

template <typename T = void>
class [[nodiscard]] Result {
public:
    Result(T value)
        : m_value(std::move(value))
    {
    }
    Result(Failure failure)
        : m_reason(std::move(failure.reason))
    {
    }

    explicit operator bool() const { return m_value.has_value(); }
    T &operator*() { return *m_value; }
    const T &operator*() const { return *m_value; }
    T *operator->() { return &*m_value; }
    const T *operator->() const { return &*m_value; }
    // Why it failed; empty on success.
    const QByteArray &reason() const { return m_reason; }

private:
    std::optional<T> m_value;
    QByteArray m_reason;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure)
        : m_failed(true),
          m_reason(std::move(failure.reason))
    {
    }

    explicit operator bool() const { return !m_failed; }
    const QByteArray &reason() const { return m_reason; }

private:
    bool m_failed = false;
    QByteArray m_reason;
};

} // namespace qb
