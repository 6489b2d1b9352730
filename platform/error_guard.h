#pragma once
// The top-level error handler. Qt must never see an exception leave a slot, so every
// event handler runs through runGuarded(): a platform error is caught there and its
// message goes to the error sink, by default the modal error box that the window
// library installs; tests install a recorder instead.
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
// reported and swallowed, so the event loop goes on.
void runGuarded(const std::function<void()> &handler);

// Wraps a handler so that it can be connected to a Qt signal directly. A handler
// that takes no arguments ignores those the signal carries.
template <typename F>
auto guarded(F handler)
{
    return [handler](auto &&...args) {
        runGuarded([&] {
            if constexpr (std::is_invocable_v<F, decltype(args)...>)
                handler(std::forward<decltype(args)>(args)...);
            else
                handler();
        });
    };
}

} // namespace qb
