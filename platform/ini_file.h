#pragma once
// An INI file read and updated with the rules of the classic profile functions:
//
// - "[name]" opens a section; each "key=value" line below it holds one key. Blanks
//   (spaces and tabs) around section and key names are dropped.
// - Section and key names are matched without regard to letter case.
// - A missing key reads as the caller's fallback; a key with an empty value reads as an
//   empty text.
// - Values are written as they are, with no quoting; the reader drops the blanks
//   (spaces and tabs) around a value and then one pair of enclosing quotes, single or
//   double, when the value starts and ends with the same one.
// - A value reads as at most 2047 bytes of its UTF-8 text. The cut never splits a
//   UTF-8 sequence: a sequence that would straddle byte 2047 is left out whole.
// - When a section or key occurs more than once, the first occurrence is the one read
//   and the one updated; the others are kept as they are.
// - Lines without "=" (comments, blank lines, stray text) are ignored and kept, as are
//   lines before the first section and all unknown sections and keys.
// - CR LF and LF line ends are read; every line is written with LF. A UTF-8 byte-order
//   mark at the start is skipped and kept.
// - A file holding a zero byte is not a text file: it reads as empty (and a save
//   replaces it).
//
// The file is parsed once by load() and written once by save(); sections and keys are
// found through hash tables, so N lookups or updates cost O(N).
//
// Section and key names are the program's own and must not hold "]", "=" or line
// breaks. A value written with a CR or LF in it is cut at the first one, since the
// format cannot hold a line break in a value.
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringView>

#include <vector>

namespace qb {

class IniFile {
public:
    static constexpr qsizetype MaxValueBytes = 2047;

    // Reads and parses the file. A missing, unreadable or binary file gives an empty
    // IniFile; never throws.
    static IniFile load(const QString &path);

    QString readString(QStringView section, QStringView key, const QString &fallback) const;
    // The value converted by strToIntDef(); `fallback` when the key is missing or the
    // value is not a valid integer.
    qint32 readInteger(QStringView section, QStringView key, qint32 fallback) const;

    // Replaces the value of the key where it stands, or adds the key at the end of its
    // section (after the section's last key), adding the section at the end of the
    // file when it is missing.
    void writeString(QStringView section, QStringView key, const QString &value);
    void writeInteger(QStringView section, QStringView key, qint32 value);

    // Replaces the file at `path` atomically with this content, mode 0600: a temporary
    // file beside it is written, flushed to disk and renamed over it. The file and its
    // folder must be writable, and must each carry a write permission bit (so a
    // read-only file is refused even for root). On any failure the old file is left
    // whole and FileWriteError "Unable to write to <full path>" is thrown.
    void save(const QString &path) const;

    // The file's content as save() writes it.
    QByteArray toBytes() const;

private:
    struct Line {
        QByteArray text;           // without its line end
        qsizetype valueStart = -1; // for key lines, the index just after the "="
    };
    struct Section {
        std::vector<Line> lines;        // lines[0] is the "[name]" line, except in the preamble
        QHash<QString, qsizetype> keys; // folded key name -> first line with that key
        qsizetype lastKeyLine = 0;      // where a new key goes after
    };

    static QString foldName(QStringView name);
    void parse(const QByteArray &content);
    void appendLine(QByteArray text);
    const Line *findKey(QStringView section, QStringView key) const;

    QByteArray m_byteOrderMark;
    std::vector<Section> m_sections = std::vector<Section>(1); // [0]: lines before any section
    QHash<QString, qsizetype> m_sectionIndex; // folded section name -> first such section
};

} // namespace qb
