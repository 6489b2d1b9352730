// What a screen reader finds in the window, its menu and the account dialog: the
// accessible tree that Qt hands to AT-SPI, walked as a screen reader walks it.
#include "gui/account_dialog.h"
#include "gui/status_line.h"
#include "support/window_fixture.h"

#include <QAccessible>
#include <QMenu>
#include <QtTest>

namespace {

struct Node {
    QAccessible::Role role;
    QString name;
    QString description;
    QString objectName;
};

// Every node below `root`, the hidden ones too (a screen reader lists them as well).
// The rows of the list are items, not widgets: they are named by their text.
void collect(QAccessibleInterface *node, QList<Node> &nodes)
{
    if (!node)
        return;
    QObject *object = node->object();
    nodes.append({node->role(), node->text(QAccessible::Name), node->text(QAccessible::Description),
                  object ? object->objectName() : QString()});
    for (int i = 0; i < node->childCount(); ++i)
        collect(node->child(i), nodes);
}

QList<Node> treeOf(QWidget *widget)
{
    QList<Node> nodes;
    collect(QAccessible::queryAccessibleInterface(widget), nodes);
    return nodes;
}

// Roles a person meets: each must say what it is. Containers that only hold others
// (panels, viewports, the toolbar's gaps) and scroll bars are passed over by screen
// readers and need no name.
bool needsName(const Node &node)
{
    switch (node.role) {
    case QAccessible::Client:
    case QAccessible::Border:
    case QAccessible::ScrollBar:
        return false;
    default:
        return true;
    }
}

QStringList unnamed(const QList<Node> &nodes, const QStringList &emptyLabels = {})
{
    QStringList result;
    for (const Node &node : nodes) {
        if (needsName(node) && node.name.trimmed().isEmpty() && !emptyLabels.contains(node.objectName))
            result << QStringLiteral("%1 (role %2)").arg(node.objectName).arg(int(node.role));
    }
    return result;
}

const Node *find(const QList<Node> &nodes, const QString &objectName)
{
    for (const Node &node : nodes)
        if (node.objectName == objectName)
            return &node;
    return nullptr;
}

} // namespace

class TestAccessibleNames : public QObject {
    Q_OBJECT
private slots:
    void windowControlsAreNamed()
    {
        WindowFixture fixture;
        qb::MainWindow &window = fixture.open();
        const QList<Node> nodes = treeOf(&window);
        // The status line says nothing while not connected: an empty text, not a control.
        QCOMPARE(unnamed(nodes, {"statusLine"}), QStringList());

        // The toolbar buttons, in order, by the names a person reads, and the key of each.
        QStringList buttons;
        for (const Node &node : nodes)
            if (node.role == QAccessible::Button)
                buttons << node.name + " / " + node.description;
        QCOMPARE(buttons,
                 QStringList({"Connect / Connect to server (Ctrl+Return)",
                              "Disconnect / Disconnect from server (Ctrl+D)", "Add / Add entry (Ctrl+N)",
                              "Remove / Remove entry (Del)", "Edit / Edit entry (Ctrl+E)", "About / About (F1)",
                              "Quit / Quit Quillbox (Ctrl+Q)", "Waiting edits / Waiting edits (Ctrl+O)"}));

        const Node *list = find(nodes, "accountList");
        QVERIFY(list);
        QCOMPARE(list->name, QStringLiteral("Accounts"));
        QVERIFY(list->description.contains(QStringLiteral("Return connects")));
        const Node *log = find(nodes, "log");
        QVERIFY(log);
        QCOMPARE(log->name, QStringLiteral("Activity log"));
        QVERIFY(!log->description.isEmpty());
        QCOMPARE(find(nodes, "toolBar")->name, QStringLiteral("Commands"));
        // The first button found used to be the toolbar's own, hidden and nameless.
        QCOMPARE(find(nodes, "qt_toolbar_ext_button")->name, QStringLiteral("More commands"));

        // The status line is read whole, also where the bar shows it cut.
        auto *statusLine = window.findChild<qb::StatusLine *>(QStringLiteral("statusLine"));
        const QString longText = QStringLiteral("Receiving ") + QString(300, u'n') + QStringLiteral(": 1 of 2 lines");
        statusLine->setFullText(longText);
        QVERIFY(statusLine->text() != longText);
        const QList<Node> after = treeOf(&window);
        const Node *status = find(after, "statusLine");
        QVERIFY(status);
        QCOMPARE(status->name, longText);
        QCOMPARE(status->description, QStringLiteral("The file being received, or the files open in an editor."));
    }

    void menuAndDialogAreNamed()
    {
        WindowFixture fixture;
        qb::MainWindow &window = fixture.create();
        auto *menu = window.findChild<QMenu *>(QStringLiteral("accountMenu"));
        QVERIFY(menu);
        const QList<Node> menuNodes = treeOf(menu);
        QCOMPARE(unnamed(menuNodes), QStringList());
        QCOMPARE(menuNodes.first().name, QStringLiteral("Account"));
        QStringList items;
        for (const Node &node : menuNodes)
            if (node.role == QAccessible::MenuItem)
                items << node.name;
        QCOMPARE(items, QStringList({"Add", "Edit", "Delete"}));

        const QList<Node> dialogNodes = treeOf(&fixture.dialog());
        QCOMPARE(unnamed(dialogNodes), QStringList());
        // Each box by its own name, never by the group's title.
        const QStringList boxes{"hostname", "port", "user", "password", "editor"};
        const QStringList names{"Hostname", "Port", "User", "Password", "Editor"};
        for (qsizetype i = 0; i < boxes.size(); ++i) {
            const Node *box = find(dialogNodes, boxes[i]);
            QVERIFY2(box, qPrintable(boxes[i]));
            QCOMPARE(box->role, QAccessible::EditableText);
            QCOMPARE(box->name, names[i]);
            QVERIFY(!box->description.isEmpty());
        }
        QCOMPARE(find(dialogNodes, "okButton")->name, QStringLiteral("Ok"));
        QCOMPARE(find(dialogNodes, "cancelButton")->name, QStringLiteral("Cancel"));
    }
};

QTEST_MAIN(TestAccessibleNames)
#include "test_accessible_names.moc"
