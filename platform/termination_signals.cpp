#include "platform/termination_signals.h"

#include "base/error_text.h"
#include "base/file_io.h"
#include "platform/platform_error.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qb {
namespace {

constexpr std::array<int, 3> kHandled{SIGTERM, SIGHUP, SIGINT};

// The pipe's write end, for the handler. Only one instance sets it at a time.
volatile sig_atomic_t writeEnd = -1;

extern "C" void onTerminationSignal(int signalNumber)
{
    // A signal can land between a failed call and its errno check, and write() may change errno.
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    // A full pipe drops the byte: the requests already in it end the program anyway.
    [[maybe_unused]] const ssize_t written = ::write(writeEnd, &number, 1);
    errno = savedErrno;
}

void setAction(int signalNumber, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signalNumber, &action, nullptr) != 0)
        throw PlatformError(
            QStringLiteral("Unable to handle signal %1: %2").arg(QString::number(signalNumber), errorString(errno)));
}

// The default actions back, and the handler told the pipe is gone: before its
// descriptor is closed, so that the handler never writes to a number reused since.
void restoreDefaults()
{
    for (int signalNumber : kHandled) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(signalNumber, &action, nullptr);
    }
    writeEnd = -1;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw PlatformError(QStringLiteral("Unable to make a pipe for signals: %1").arg(errorString(errno)));
    m_readEnd = UniqueFd(ends[0]);
    m_writeEnd = UniqueFd(ends[1]);
    writeEnd = m_writeEnd.get();
    m_notifier = new QSocketNotifier(m_readEnd.get(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPending);
    try {
        for (int signalNumber : kHandled)
            setAction(signalNumber, onTerminationSignal);
    } catch (...) {
        restoreDefaults(); // the pipe closes with its owners
        throw;
    }
}

TerminationSignals::~TerminationSignals()
{
    restoreDefaults();
}

void TerminationSignals::readPending()
{
    char numbers[16];
    const qsizetype got = fileio::read(m_readEnd.get(), numbers, sizeof numbers);
    for (qsizetype i = 0; i < got; ++i)
        emit requested(int(static_cast<unsigned char>(numbers[i])));
}

} // namespace qb
