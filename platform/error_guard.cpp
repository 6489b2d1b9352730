/*
 * Routes exceptions that escape a handler to one replaceable, process-wide sink, which prints to
 * stderr until another is installed.
 */
#include "platform/error_guard.h"

#include "platform/application_title.h"
#include "platform/platform_error.h"

#include <QByteArray>
#include <cstdio>
#include <exception>

namespace qb {
namespace {

void printToStderr(const QString &text)
{
    std::fprintf(stderr, "%s: %s\n", kApplicationTitle.toUtf8().constData(), text.toUtf8().constData());
}

ErrorSink &currentSink()
{
    // Built on first use, so a sink can be set even during static initialisation.
    static ErrorSink sink = printToStderr;
    return sink;
}

} // namespace

QString errorBoxText(const QString &message)
{
    const QByteArray bytes = message.toUtf8();
    // Unsigned, so that bytes from 0x80 up compare above "."; "refused" gains a dot, while
    // "done.", "(x)" and an empty message stay as they are.
    if (!bytes.isEmpty() && static_cast<unsigned char>(bytes.back()) > '.')
        return message + QLatin1Char('.');
    return message;
}

ErrorSink setErrorSink(ErrorSink sink)
{
    ErrorSink previous = std::move(currentSink());
    // An empty sink restores stderr, so reportError() can call the sink unchecked.
    currentSink() = sink ? std::move(sink) : ErrorSink(printToStderr);
    return previous;
}

void reportError(const QString &message)
{
    // Copy first: the sink may run a modal loop in which another error replaces it.
    const ErrorSink sink = currentSink();
    sink(errorBoxText(message));
}

bool runGuarded(const std::function<void()> &handler)
{
    try {
        handler();
        return true;
    } catch (const PlatformError &error) {
        reportError(error.message());
        return false;
    } catch (const std::exception &error) {
        // Exceptions of other types, and those the sink throws, still reach the caller.
        reportError(QString::fromUtf8(error.what()));
        return false;
    }
}

} // namespace qb
