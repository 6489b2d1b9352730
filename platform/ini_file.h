#pragma once
// An INI file read and updated with the rules of the classic profile functions:
//
// - "[name]" opens a section; each "key=value" line below it holds one key. Blanks
//   (spaces and tabs) around section and key names are dropped.
// - Section and key names are matched without regard to the case of ASCII letters
//   (other characters must match exactly; the names in use are all ASCII).
// - A missing key reads as the caller's fallback; a key with an empty value reads as an
//   empty text.
// - Values are written as they are, with no quoting; the reader drops the blanks
//   (spaces and tabs) around a value and then one pair of enclosing quotes, single or
//   double, when the value starts and ends with the same one. No value reads as
//   ending in CR: at the end of a value CRs count as blanks, and CRs that the quotes
//   or the length limit leave at its end are dropped as well.
// - Values are 8-bit text: readBytes() gives the bytes as they stand, readString()
//   shows them (shownText(): UTF-8 when the whole value is valid UTF-8, a leading
//   U+FEFF included, else Latin-1). writeString() writes UTF-8, writeBytes() the bytes.
// - A value reads as at most 2047 bytes. The cut never splits a UTF-8 sequence: a
//   sequence that would straddle byte 2047 is left out whole (bytes that only look
//   like the end of one cost at most three more).
// - When a section or key occurs more than once, the first occurrence is the one read
//   and the one updated; the others are kept as they are.
// - Lines without "=" (comments, blank lines, stray text) are ignored and kept, as are
//   lines before the first section and all unknown sections and keys. A "[" line
//   without "]" opens no section.
// - LF ends a line; every CR at the end of a line belongs to the line end (CR LF, and
//   CR CR LF from a file converted twice, read alike). A UTF-8 byte-order mark at the
//   start is skipped and kept.
// - A save changes only the lines of the keys written: every other line keeps its
//   bytes, line end included. A changed line keeps its own line end; lines added end
//   as the file's first line does (CR LF or LF; LF in a new file), and a last line
//   without a line end gets one when a line is added after it.
// - A line holding a zero byte is read up to it (what follows is dropped when its key
//   is written); the other lines of the file are read as usual.
//
// The file is parsed once by load() and written once by save(). Sections are found
// through a hash table, and keys through a short search of their section or, in a
// section with many keys, the section's hash table; so N lookups or updates cost O(N).
//
// Section and key names are the program's own and must not hold "]", "=" or line
// breaks. A value is written up to its first LF or NUL and without CRs at its end, so
// that reading it back gives the value written: reading, writing and reading again
// give the same values.
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringView>

#include <vector>

namespace qb {

class IniFile {
public:
    static constexpr qsizetype kMaxValueBytes = 2047;

    // Reads and parses the file. A missing or unreadable file gives an empty IniFile;
    // never throws.
    static IniFile load(const QString &path);

    QByteArray readBytes(QStringView section, QStringView key, const QByteArray &fallback) const;
    QString readString(QStringView section, QStringView key, const QString &fallback) const;
    // The value converted by strToIntDef(); `fallback` when the key is missing or the
    // value is not a valid integer.
    qint32 readInteger(QStringView section, QStringView key, qint32 fallback) const;

    // Replaces the value of the key where it stands, or adds the key at the end of its
    // section (after the section's last key), adding the section at the end of the
    // file when it is missing.
    void writeBytes(QStringView section, QStringView key, QByteArrayView value);
    void writeString(QStringView section, QStringView key, const QString &value);
    void writeInteger(QStringView section, QStringView key, qint32 value);

    // Replaces the file at `path` with this content, mode 0600, by
    // fileio::replaceFile() (see base/file_io.h). A symbolic link at `path` stays a link:
    // the file it points to is the one replaced. The file must be writable and carry
    // a write permission bit (so a read-only file is refused even for root). When its
    // folder can't be written (or doesn't let it be replaced), an existing file is
    // written in place instead by fileio::overwriteFile(), keeping its mode. On any
    // failure FileWriteError "Unable to write to <full path>" is thrown, and the old
    // file is left whole (written in place: put back as well as it can be).
    void save(const QString &path) const;

private:
    // The lines point into the file's text or into m_written; nothing is copied per
    // line, which keeps loading large files cheap.
    struct Line {
        qsizetype begin = 0;
        qsizetype size = 0;        // the text as read: up to a NUL, without the line end
        qsizetype endSize = 0;     // the bytes after the text up to and with the LF
        qsizetype valueStart = -1; // key lines: offset in the line just after the "="
        qsizetype next = -1;       // a line added by writeString() that follows this one
        qsizetype nextKey = -1;    // key lines: the section's next key line
        bool inWritten = false;    // the text is in m_written, not in m_content
        bool added = false;        // added by writeString(): written only through `next`
    };
    struct Section {
        explicit Section(qsizetype header)
            : lastKeyLine(header)
        {
        }
        // The line after which a new key goes: the last key line, or the header.
        qsizetype lastKeyLine;
        qsizetype firstKey = -1; // the first key line; the others follow through nextKey
        qsizetype keyCount = 0;
        // Lower-cased key name -> its first key line; filled once keyCount passes
        // kScanLimit.
        QHash<QByteArray, qsizetype> keys;
    };
    // Sections with up to this many key lines are searched line by line: their lines
    // sit together in memory, which beats a hash table once the file outgrows the
    // caches. Larger sections have their keys hashed, so any lookup stays O(1).
    static constexpr qsizetype kScanLimit = 16;

    void parse(const QByteArray &content);
    void parseLine(qsizetype begin, qsizetype size, qsizetype endSize);
    qsizetype addLine(QByteArrayView text, qsizetype valueStart, bool added);
    void reserveWritten();
    template <typename Sink>
    void forEachPiece(Sink sink) const;
    bool writeTo(int fd) const;

    QByteArrayView lineText(const Line &line) const;
    QByteArrayView wholeLine(const Line &line) const;
    QByteArrayView lineBreak(const Line &line) const;
    QByteArrayView keyName(qsizetype line) const;
    void addKey(Section &section, qsizetype line);
    void indexKey(Section &section, qsizetype line);
    qsizetype findKeyLine(const Section &section, QByteArrayView name) const;
    const Line *findKey(QStringView section, QStringView key) const;

    bool m_hasByteOrderMark = false;
    QByteArray m_lineBreak = "\n"; // how lines added to the file end
    // The file as read. Never changed after parse(): index keys may share its bytes.
    QByteArray m_content;
    QByteArray m_written; // the text of lines changed or added since
    std::vector<Line> m_lines;
    std::vector<Section> m_sections; // in file order
    // Lower-cased section name -> its first section. Where a section or key occurs more
    // than once, the first occurrence is the one indexed.
    QHash<QByteArray, qsizetype> m_sectionIndex;
};

} // namespace qb
