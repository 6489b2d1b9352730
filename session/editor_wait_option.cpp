#include "session/editor_wait_option.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

namespace qb {

namespace {

// How each known editor is made to wait. An editor that waits unless told not to
// (emacsclient) lists the options that tell it not to.
struct KnownEditor {
    const char *program;
    const char *waitOption; // added after the program; empty: none
    const char *noWaitOptions[2];
};

constexpr KnownEditor kKnownEditors[] = {
    {"gedit", "--wait", {}},
    {"code", "--wait", {}},
    {"codium", "--wait", {}},
    {"subl", "--wait", {}},
    {"kate", "--block", {}},
    {"gvim", "-f", {}},
    {"xed", "--wait", {}},
    // Without the session bus it can't hand the file over: its own window, which
    // ends when closed.
    {"mousepad", "--disable-server", {}},
    {"emacsclient", "", {"-n", "--no-wait"}},
    {"pluma", "", {}},
};

} // namespace

QString waitOptionAdvice(const QString &editor)
{
    QStringList words = editor.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return {};
    const QString program = QFileInfo(words.first()).fileName();
    for (const KnownEditor &known : kKnownEditors) {
        if (program != QLatin1String(known.program))
            continue;
        const QString waitOption = QLatin1String(known.waitOption);
        if (!waitOption.isEmpty()) {
            if (words.contains(waitOption))
                return {};
            words.insert(1, waitOption);
            return QStringLiteral("%1 needs its wait option: enter \"%2\" as the editor")
                .arg(program, words.join(QLatin1Char(' ')));
        }
        for (const char *noWait : known.noWaitOptions) {
            if (noWait && words.contains(QLatin1String(noWait)))
                return QStringLiteral("%1 returns at once with %2: leave it out of the editor")
                    .arg(program, QLatin1String(noWait));
        }
        if (program == QLatin1String("pluma"))
            return QStringLiteral("pluma has no wait option and returns at once while another pluma window is open: "
                                  "close those first, or choose another editor");
        return {};
    }
    return {};
}

} // namespace qb
