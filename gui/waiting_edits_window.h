#pragma once
// The window of the edits that wait in the outbox: one row each with its account, the
// server's name of the file, since when it is kept and why it waits, and what can be
// done with the selected one: Send now (while connected to its account), Open in the
// editor, Save a copy as..., and Discard (after a question). The list follows the
// outbox as it changes. The window is not modal: the main window stays in use.
#include "gui/question_box.h"

#include <QByteArray>
#include <QDialog>
#include <QString>

#include <functional>

class QPushButton;
class QTreeWidget;

namespace qb {

struct ServerAccount;
class WaitingEdits;

class WaitingEditsWindow : public QDialog {
    Q_OBJECT
public:
    // Asks where to save a copy; an empty answer saves nothing.
    using SavePathQuestion = std::function<QString(const QString &suggestedName)>;
    // The editor to open an edit of `account` in.
    using EditorFor = std::function<QByteArray(const ServerAccount &account)>;

    WaitingEditsWindow(WaitingEdits &edits, EditorFor editorFor, QWidget *parent = nullptr);

    // Tests answer in place of the boxes.
    void setQuestionBox(QuestionBox box) { m_questionBox = std::move(box); }
    void setSavePathQuestion(SavePathQuestion question) { m_savePathQuestion = std::move(question); }

    // The connection changed: Send now follows it.
    void connectionChanged() { updateButtons(); }

private:
    void refill();
    void updateButtons();
    QByteArray selectedId() const;
    void sendNow();
    void openInEditor();
    void saveCopy();
    void discard();

    WaitingEdits &m_edits;
    EditorFor m_editorFor;
    QuestionBox m_questionBox;
    SavePathQuestion m_savePathQuestion;
    QTreeWidget *m_list = nullptr;
    QPushButton *m_sendNow = nullptr;
    QPushButton *m_open = nullptr;
    QPushButton *m_saveCopy = nullptr;
    QPushButton *m_discard = nullptr;
};

} // namespace qb
