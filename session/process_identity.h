#pragma once
// A process as it can be told apart from every other one on this computer, earlier
// or later: its id, its start time (clock ticks after boot, from /proc) and the boot
// it belongs to. A process id alone is reused; with its start time and the boot it
// names one process only, so a record can say whether the process it names still
// runs, even a process this one did not start.
#include <QByteArray>

#include <optional>
#include <sys/types.h>

namespace qb {

struct ProcessIdentity {
    QByteArray bootId; // /proc/sys/kernel/random/boot_id, without its line end
    qint64 pid = 0;
    quint64 startTicks = 0; // field 22 of /proc/<pid>/stat

    friend bool operator==(const ProcessIdentity &, const ProcessIdentity &) = default;
};

// The identity of the running process `pid`; nothing when there is none (or /proc
// can't tell).
std::optional<ProcessIdentity> processIdentity(pid_t pid);
// This process's.
const ProcessIdentity &ownProcessIdentity();
// The process that `identity` names is still running (a zombie counts as ended).
bool stillRunning(const ProcessIdentity &identity);

} // namespace qb
