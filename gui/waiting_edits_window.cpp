/*
 * Shows the undelivered edits as rows and passes what the user does with the selected one on to
 * the WaitingEdits object, which owns the edits. The rows hold only shown text and an id. Each
 * action looks the edit up again by that id, and each changed() signal rebuilds the list, which in
 * turn sets the buttons. The actions therefore never touch the rows themselves.
 */
#include "gui/waiting_edits_window.h"

#include "base/shell_quoted_path.h"
#include "platform/error_guard.h"
#include "protocol/shown_name.h"
#include "session/edit_log_text.h"
#include "session/waiting_edits.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace qb {

namespace {

// Column 0 of a row keeps the id of its edit under this role; selectedId() reads it back.
constexpr int kIdRole = Qt::UserRole;

// The last column: why the edit is in the list.
QString whyItIsListed(const WaitingEdits::Edit &edit)
{
    // The first test that matches decides, so an edit open in an editor shows that even when it
    // has a recorded reason.
    if (edit.inEditor)
        return QStringLiteral("Open in an editor");
    // A held edit keeps its own text and the server's reason; any other edit awaiting an answer is
    // shown as sent.
    if (WaitingEdits::awaitingAnswer(edit))
        return edit.record.reason == WaitReason::Held
            ? edit_log::reasonInList(WaitReason::Held, edit.record.serverReason)
            : edit_log::sentAwaitingAnswer();
    // Here sentOn is set but no answer is awaited: the recorded reason is passed over.
    if (edit.sentOn != 0)
        return edit_log::reasonInList(WaitReason::None);
    return edit_log::reasonInList(edit.record.reason, edit.record.serverReason);
}

} // namespace

// Keeps `edits` by reference, so that object must outlive the use of this window. Both questions
// start out as real boxes over the window and can be replaced through the setters.
WaitingEditsWindow::WaitingEditsWindow(WaitingEdits &edits, EditorFor editorFor, QWidget *parent)
    : QDialog(parent),
      m_edits(edits),
      m_editorFor(std::move(editorFor)),
      m_questionBox(questionBoxOver(this)),
      m_savePathQuestion([this](const QString &suggested) {
          // Gives an empty path when the user cancels, which saveCopy() takes as no answer.
          return QFileDialog::getSaveFileName(this, QStringLiteral("Save a copy of the edit"), suggested);
      })
{
    setObjectName(QStringLiteral("waitingEditsWindow"));
    setWindowTitle(QStringLiteral("Waiting edits"));
    setAccessibleName(QStringLiteral("Waiting edits"));
    setModal(false);
    resize(560, 260);

    auto *explanation = new QLabel(
        QStringLiteral("Edits that have not reached their server yet. Each goes out on the next connection of its "
                       "account, oldest first."),
        this);
    explanation->setWordWrap(true);

    m_list = new QTreeWidget(this);
    m_list->setObjectName(QStringLiteral("waitingEditsList"));
    m_list->setAccessibleName(QStringLiteral("Waiting edits"));
    m_list->setRootIsDecorated(false);
    // selectedId() looks only at the first selected row, which is enough because there can't be
    // more than one.
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHeaderLabels({QStringLiteral("Account"), QStringLiteral("File"), QStringLiteral("Kept since"),
                             QStringLiteral("Why it waits")});
    m_list->header()->setStretchLastSection(true);
    explanation->setBuddy(m_list);

    auto addButton = [this](const char *name, const QString &text) {
        auto *button = new QPushButton(text, this);
        button->setObjectName(QLatin1String(name));
        // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then
        // press one, for instance while the list has the focus.
        button->setAutoDefault(false);
        return button;
    };
    m_sendNow = addButton("sendNowButton", QStringLiteral("&Send now"));
    m_open = addButton("openInEditorButton", QStringLiteral("&Open in the editor"));
    m_saveCopy = addButton("saveCopyButton", QStringLiteral("Save a &copy as..."));
    m_discard = addButton("discardButton", QStringLiteral("&Discard"));
    QPushButton *close = addButton("closeButton", QStringLiteral("Close"));

    auto *buttons = new QHBoxLayout;
    for (QPushButton *button : {m_sendNow, m_open, m_saveCopy, m_discard})
        buttons->addWidget(button);
    buttons->addStretch(1);
    buttons->addWidget(close);
    auto *column = new QVBoxLayout(this);
    column->addWidget(explanation);
    column->addWidget(m_list, 1);
    column->addLayout(buttons);

    connect(m_sendNow, &QPushButton::clicked, this, guarded([this] { sendNow(); }));
    connect(m_open, &QPushButton::clicked, this, guarded([this] { openInEditor(); }));
    connect(m_saveCopy, &QPushButton::clicked, this, guarded([this] { saveCopy(); }));
    connect(m_discard, &QPushButton::clicked, this, guarded([this] { discard(); }));
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] { updateButtons(); });
    connect(&m_edits, &WaitingEdits::changed, this, [this] { refill(); });
    // Has to come after the list and the buttons are made, as it fills the one and enables the
    // others.
    refill();
}

// Rebuilds all rows and keeps the selection by id. With A, B and C listed and B selected, B stays
// selected when A goes; when B goes, the first row is selected instead.
void WaitingEditsWindow::refill()
{
    // Read before clear(), which deletes the rows and the ids in them.
    const QByteArray selected = selectedId();
    m_list->clear();
    for (const WaitingEdits::Edit &edit : m_edits.edits()) {
        auto *row = new QTreeWidgetItem(m_list);
        row->setText(0, edit_log::accountName(edit.record.account));
        row->setText(1, shownFileName(edit.record.remoteName));
        row->setText(2, m_edits.shownTime(edit.record.time));
        row->setText(3, whyItIsListed(edit));
        // Set before the row is selected: selecting runs updateButtons(), which reads the id.
        row->setData(0, kIdRole, edit.id);
        if (edit.id == selected)
            row->setSelected(true);
    }
    if (m_list->selectedItems().isEmpty() && m_list->topLevelItemCount() > 0)
        m_list->topLevelItem(0)->setSelected(true);
    for (int column = 0; column < 3; ++column)
        m_list->resizeColumnToContents(column);
    // Needed for a list that stays empty, where no selection signal comes.
    updateButtons();
}

QByteArray WaitingEditsWindow::selectedId() const
{
    const QList<QTreeWidgetItem *> selected = m_list->selectedItems();
    return selected.isEmpty() ? QByteArray() : selected.first()->data(0, kIdRole).toByteArray();
}

// Without a selected edit all four buttons are off. An edit that is open in an editor or has
// sentOn set can't be opened or discarded, but a copy can still be saved. Send now also depends on
// the connection, so connectionChanged() calls this too.
void WaitingEditsWindow::updateButtons()
{
    const WaitingEdits::Edit *edit = m_edits.find(selectedId());
    const bool idle = edit && !edit->inEditor && edit->sentOn == 0;
    m_sendNow->setEnabled(edit && m_edits.canSendNow(edit->id));
    m_open->setEnabled(idle);
    m_saveCopy->setEnabled(edit != nullptr);
    m_discard->setEnabled(idle);
}

void WaitingEditsWindow::sendNow()
{
    m_edits.sendNow(selectedId());
}

void WaitingEditsWindow::openInEditor()
{
    const WaitingEdits::Edit *edit = m_edits.find(selectedId());
    if (edit)
        m_edits.openInEditor(edit->id, m_editorFor(edit->record.account));
}

void WaitingEditsWindow::saveCopy()
{
    const WaitingEdits::Edit *edit = m_edits.find(selectedId());
    if (!edit)
        return;
    // The file dialog runs its own event loop, in which the outbox may change and `edit` may no
    // longer be valid; the copied id is used after it.
    const QByteArray id = edit->id;
    const QString path = m_savePathQuestion(shownFileName(edit->record.remoteName));
    if (path.isEmpty())
        return;
    // A returned value is the text of the failure; none means the copy was saved.
    if (const std::optional<QString> failure = m_edits.saveCopy(id, QFile::encodeName(path)))
        reportError(QStringLiteral("The copy could not be saved in %1: %2").arg(shellQuotedPath(path), *failure));
}

void WaitingEditsWindow::discard()
{
    const WaitingEdits::Edit *edit = m_edits.find(selectedId());
    if (!edit)
        return;
    // Copied for the same reason as in saveCopy(): the question box also lets events run before
    // the answer comes.
    const QByteArray id = edit->id;
    // Both values go into one arg() call, so a file name that itself contains "%2" is shown as it
    // is and not replaced by the account's name.
    const QString question =
        QStringLiteral("Discard the edit of %1 for %2? It will not be sent, and it can't be brought back.")
            .arg(shownFileName(edit->record.remoteName), edit_log::accountName(edit->record.account));
    if (m_questionBox(question))
        m_edits.discard(id);
}

} // namespace qb
