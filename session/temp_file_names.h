#pragma once
// Names for the temporary files that hold received files: "TMP<n>.$$$" in the
// temporary directory, n counting up from 1 over the program's run.
//
// Paths here are the file system's own bytes, as the environment gives them: a folder
// whose name is not valid UTF-8 works as well as any other.
#include <QByteArray>
#include <QString>

#include <optional>

namespace qb {

// The directory for temporary files, as bytes: $TEMP, else $TMPDIR, else /tmp. A
// variable that is set but empty counts as unset.
QByteArray temporaryDirectory();

// Hands out new temporary files in one directory. Each call to createNext() advances
// a counter (1, 2, ... 65535, then 1 again) and creates "TMP<n>.$$$" there with
// O_CREAT|O_EXCL and mode 0600: the creation is the existence test, so a file that
// is already there (or a symbolic link planted under that name) is passed over and
// never cut or followed.
class TempFileNamer {
public:
    static constexpr int kHighestNumber = 65535;

    explicit TempFileNamer(QByteArray directory);

    // Creates the next free file, empty, and returns its path (directory + "/" +
    // name). Returns nullopt once every one of the 65535 numbers has been tried,
    // or at once when the directory itself refuses (missing, not a directory, not
    // writable).
    std::optional<QByteArray> createNext();

    // The file name that the number n stands for: "TMP<n>.$$$".
    static QString fileName(int number);

private:
    QByteArray m_directory;
    int m_counter = 0;
};

} // namespace qb
