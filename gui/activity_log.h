#pragma once
// The activity log: a read-only, unlimited list of lines, the newest kept in view.
#include <QPlainTextEdit>

namespace qb {

class ActivityLog : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ActivityLog(QWidget *parent = nullptr);

    // Appends one line at the end. The earlier text is not rewritten, the user's
    // selection stays, and the view scrolls to the newest line; the log always ends
    // with an empty line below it.
    void appendLine(const QString &text);

    // The lines, without the empty one at the end.
    QStringList lines() const;

protected:
    bool event(QEvent *event) override;
};

} // namespace qb
