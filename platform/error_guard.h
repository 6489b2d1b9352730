#pragma once
// The client's one error rule. Failures that the platform reports (a socket error, a
// port that is not a number, a file that can't be written) are exceptions derived
// from PlatformError; they leave the handler in which they occur. Qt must never see
// an exception leave a slot, so every entry point from the event loop (each slot,
// each signal handler, start-up and close) runs through runGuarded() or guarded(),
// and nothing else catches them: the error's message goes to the error sink, by
// default the modal error box that the GUI installs (tests install a recorder), and
// the program goes on. Failures the program detects itself are log lines, not errors.
#include <QString>
#include <functional>
#include <type_traits>

namespace qb {

using ErrorSink = std::function<void(const QString &text)>;

// The text the error box shows: the message, plus a "." when its last byte sorts
// after "." in byte order (a letter, a digit, any byte of a multi-byte character).
QString errorBoxText(const QString &message);

// Replaces the sink and returns the previous one. The sink receives the finished
// box text (errorBoxText already applied).
ErrorSink setErrorSink(ErrorSink sink);

// Shows one error through the current sink.
void reportError(const QString &message);

// Runs the handler; a PlatformError (or any std::exception) that escapes it is
// reported and swallowed, so the event loop goes on. Returns false when it reported
// one.
bool runGuarded(const std::function<void()> &handler);

namespace detail {
// Calls the handler with the signal's arguments, or with none when it takes none.
// The choice is made in a function template of its own: nested in the lambdas below,
// a discarded call would still be checked by some compilers (clang 14).
template <typename F, typename... Args>
void callHandler(const F &handler, Args &&...args)
{
    if constexpr (std::is_invocable_v<const F &, Args...>)
        handler(std::forward<Args>(args)...);
    else
        handler();
}
} // namespace detail

// Wraps a handler so that it can be connected to a Qt signal directly. A handler
// that takes no arguments ignores those the signal carries.
template <typename F>
auto guarded(F handler)
{
    return [handler](auto &&...args) {
        runGuarded([&] { detail::callHandler(handler, std::forward<decltype(args)>(args)...); });
    };
}

} // namespace qb
