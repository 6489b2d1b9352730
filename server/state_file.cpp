/*
 * Keeps one text on disk for a running server. open() takes the folder's lock, loads what was
 * there and starts a writer thread; save() leaves a text in m_pending, which run() takes out under
 * m_mutex and writes with the mutex released, so save() doesn't wait for the disk. saveNow() and
 * the destructor set m_stopping and join that thread. No writer is left after saveNow(), so no
 * save() may follow it.
 */
#include "server/state_file.h"

#include "base/error_text.h"
#include "base/file_io.h"
#include "base/unique_fd.h"
#include "server/file_store.h"
#include "server/log_text.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace qb::serve {

namespace {

// A state file is a few hundred bytes per file out; far below this.
constexpr qsizetype kMaxStateBytes = 64 * 1024 * 1024;

// Creates and writes a file in `folder` and removes it again: the server's state
// can only be kept where both work. The reason is the system's text alone.
Result<> probeWrite(const QByteArray &folder)
{
    if (const Result<> probed = fileio::probeWrite(folder); !probed)
        return Failure{errorText(probed.error()), probed.error()};
    return {};
}

Result<QByteArray> readState(const QByteArray &path)
{
    // O_NONBLOCK keeps a FIFO in this place from holding up the start; the check for a regular
    // file then refuses it. O_NOFOLLOW makes a symbolic link fail to open.
    const UniqueFd fd(fileio::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return Failure{errorText(errno)};
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return Failure{errorText(errno)};
    if (!S_ISREG(info.st_mode))
        return Failure{"not a regular file"};
    if (info.st_size > kMaxStateBytes)
        return Failure{"larger than " + QByteArray::number(kMaxStateBytes) + " bytes"};
    QByteArray text(qsizetype(info.st_size), Qt::Uninitialized);
    const qsizetype got = fileio::readFully(fd.get(), text.data(), text.size());
    if (got < 0)
        return Failure{errorText(errno)};
    // The file may have become shorter since fstat(); the uninitialized rest must not reach the
    // parser.
    text.truncate(got);
    return text;
}

} // namespace

Result<std::unique_ptr<StateFile>> StateFile::open(const QByteArray &folder)
{
    std::unique_ptr<StateFile> file(new StateFile);
    file->m_folder = folder.isEmpty() ? QByteArray(".") : folder;
    file->m_path = file->m_folder + '/' + kFileName;

    if (::mkdir(file->m_folder.constData(), 0700) != 0 && errno != EEXIST)
        return Failure{"can't make the folder " + printable(file->m_folder, 4096) + ": " + errorText(errno)};
    const QByteArray lockPath = file->m_folder + '/' + kLockName;
    // The lock has its own file because a write renames a new file over the state file, and a lock
    // there would stay with the old one. Taken before the probe, the journal and the load, it
    // stops a second server before it reaches them.
    UniqueFd lock(fileio::open(lockPath.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock)
        return Failure{"can't write in " + printable(file->m_folder, 4096) + ": " + errorText(errno)};
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return Failure{"another quillbox-serve keeps its state in " + printable(file->m_folder, 4096)};
        return Failure{"can't lock " + printable(lockPath, 4096) + ": " + errorText(errno)};
    }
    if (const Result<> probed = probeWrite(file->m_folder); !probed)
        return Failure{"can't write in " + printable(file->m_folder, 4096) + ": " + probed.reason()};

    const QByteArray journalPath = file->m_folder + '/' + TemporaryFileJournal::kFileName;
    Result<std::unique_ptr<TemporaryFileJournal>> journal = TemporaryFileJournal::open(journalPath);
    if (!journal)
        return Failure{"can't open " + printable(journalPath, 4096) + ": " + journal.reason()};
    file->m_journal = std::move(*journal);

    struct stat info {};
    // lstat() sees a dangling link too, so readState() refuses it instead of it passing for a
    // missing file, which is a plain first start.
    if (::lstat(file->m_path.constData(), &info) == 0) {
        const Result<QByteArray> text = readState(file->m_path);
        if (!text)
            return Failure{"can't read " + printable(file->m_path, 4096) + ": " + text.reason()};
        const Result<ParsedState> parsed = parseStateText(*text);
        if (!parsed)
            return Failure{printable(file->m_path, 4096) + ": " + parsed.reason() + "; move it away"};
        file->m_loaded = parsed->state;
        if (parsed->unreadLines > 0)
            file->m_loadLines.append("Passed over " + QByteArray::number(parsed->unreadLines)
                                     + (parsed->unreadLines == 1 ? " line" : " lines") + " of "
                                     + printable(file->m_path, 4096) + " that could not be read");
    } else if (errno != ENOENT) {
        return Failure{"can't look at " + printable(file->m_path, 4096) + ": " + errorText(errno)};
    }
    file->m_lock = std::move(lock);
    // Started last, as run() uses the path and the journal. The raw pointer stays valid when the
    // unique_ptr moves.
    file->m_thread = std::thread([raw = file.get()] { raw->run(); });
    return file;
}

StateFile::~StateFile()
{
    {
        // Set under the mutex, or the writer could test its condition, miss the change and then
        // sleep through the notify.
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void StateFile::save(QByteArray text)
{
    {
        const std::lock_guard lock(m_mutex);
        m_pending = std::move(text);
    }
    m_wake.notify_one();
}

Result<> StateFile::saveNow(const QByteArray &text)
{
    {
        const std::lock_guard lock(m_mutex);
        m_pending.reset(); // this one is newer
        m_stopping = true;
    }
    m_wake.notify_one();
    // A write of an older text may be under way; it must end first, or it could replace this newer
    // one.
    if (m_thread.joinable())
        m_thread.join();
    return write(text);
}

void StateFile::run()
{
    for (;;) {
        QByteArray text;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_pending || m_stopping; });
            // m_pending decides, not m_stopping: a text still waiting when the stop comes is
            // written first, and the next round returns.
            if (!m_pending)
                return;
            text = std::move(*m_pending);
            // Moving the text out leaves the optional engaged; without the reset the loop would
            // write again.
            m_pending.reset();
        }
        const Result<> written = write(text);
        // Failures A, A, B and then a success log A, B and "again"; success empties m_lastFailure,
        // so a later A is logged anew.
        if (!written && written.reason() != m_lastFailure)
            writeLogLine("Can't keep the server's state in " + printable(m_path, 4096) + ": " + written.reason()
                         + "; a restart now would forget what is out (tried again at the next change)");
        else if (written && !m_lastFailure.isEmpty())
            writeLogLine("The server's state is kept in " + printable(m_path, 4096) + " again");
        m_lastFailure = written ? QByteArray() : written.reason();
    }
}

Result<> StateFile::write(const QByteArray &text)
{
    return replaceFile(m_path, text, mode_t(0600), m_journal.get());
}

} // namespace qb::serve
