#pragma once
// SIGTERM, SIGHUP and SIGINT as a Qt signal on the main thread, so that the program
// can end as it would at a close (its data saved) when the system, the terminal or
// the user asks it to end: a log-off or shutdown sends SIGTERM, a closed terminal
// SIGHUP, Ctrl+C SIGINT.
//
// The handler only writes the signal's number to a pipe that the event loop watches;
// everything else runs between two events. While an instance exists those signals no
// longer end the program at once: `requested` is emitted for each one instead. The
// handlers are process-wide: one instance at a time. Programs started later get the
// default actions back when they exec, and nothing is blocked, so they inherit no
// changed signal mask.
#include "base/unique_fd.h"

#include <QObject>

class QSocketNotifier;

namespace qb {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers. Throws PlatformError when the pipe or a handler can't be
    // set up.
    explicit TerminationSignals(QObject *parent = nullptr);
    // Puts the default actions back.
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

signals:
    void requested(int signalNumber);

private:
    void readPending();

    UniqueFd m_readEnd;
    UniqueFd m_writeEnd; // the handler writes to it, by number
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace qb
