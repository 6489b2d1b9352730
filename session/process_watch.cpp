#include "session/process_watch.h"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/syscall.h>
#include <unistd.h>

namespace qb {

namespace {

constexpr int kPollMs = 1000;

int openPidfd(qint64 pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
#else
    (void)pid;
    return -1;
#endif
}

} // namespace

ProcessWatch::ProcessWatch(const ProcessIdentity &identity, QObject *parent)
    : QObject(parent),
      m_identity(identity)
{
    if (identity.pid > 0)
        m_pidfd = UniqueFd(openPidfd(identity.pid));
    // Asked again once the pidfd is open: had the process ended and its id been
    // taken by another one in between, the pidfd would watch that other one.
    if (!stillRunning(m_identity)) {
        QTimer::singleShot(0, this, &ProcessWatch::finish);
        return;
    }
    if (m_pidfd) {
        m_notifier = new QSocketNotifier(m_pidfd.get(), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &ProcessWatch::finish);
        return;
    }
    m_poll = new QTimer(this);
    m_poll->setInterval(kPollMs);
    connect(m_poll, &QTimer::timeout, this, [this] {
        if (!stillRunning(m_identity))
            finish();
    });
    m_poll->start();
}

ProcessWatch::~ProcessWatch()
{
    delete m_notifier; // before its descriptor closes
}

void ProcessWatch::finish()
{
    if (m_ended)
        return;
    m_ended = true;
    if (m_notifier)
        m_notifier->setEnabled(false);
    if (m_poll)
        m_poll->stop();
    emit ended();
}

} // namespace qb
