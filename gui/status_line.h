#pragma once
// The text of the main window's status bar: one line, cut with "…" where the bar is
// too narrow, the whole text in its tool tip. It asks for no width of its own, so a
// long text never widens the window.
#include <QLabel>

namespace qb {

class StatusLine : public QLabel {
    Q_OBJECT
public:
    explicit StatusLine(QWidget *parent = nullptr);

    // Shows `text` (one line), cut to the width there is.
    void setFullText(const QString &text);

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void showCut();

    QString m_fullText;
};

} // namespace qb
