#pragma once
// A main window whose account file, password key and temporary folder all live in one
// temporary directory, with the error box replaced by a recorder.
#include "accounts/Unit3.h"
#include "accounts/account_list.h"
#include "app/Unit1.h"
#include "platform/error_guard.h"

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

#include <memory>

class WindowFixture {
public:
    WindowFixture()
    {
        // Nothing of the user's may be touched: the key folder lives in the sandbox too.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
        QDir(dir.path()).mkpath(QStringLiteral("temp"));
        previousSink = qb::setErrorSink([this](const QString &text) { errors << text; });
    }
    ~WindowFixture()
    {
        close();
        qb::setErrorSink(previousSink);
    }
    WindowFixture(const WindowFixture &) = delete;
    WindowFixture &operator=(const WindowFixture &) = delete;

    TForm1::Paths paths() const
    {
        return TForm1::Paths{dir.filePath(QStringLiteral("quillbox.ini")),
                             dir.filePath(QStringLiteral("config/quillbox/key")), dir.filePath(QStringLiteral("temp"))};
    }

    // Writes the account file before the window starts.
    void writeAccountFile(const QByteArray &contents) const
    {
        QFile file(paths().accountFile);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
    }
    QByteArray accountFileContents() const
    {
        QFile file(paths().accountFile);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    TForm1 &open()
    {
        window = std::make_unique<TForm1>(paths());
        editDialog = std::make_unique<TEditForm>();
        EditForm = editDialog.get();
        return *window;
    }
    void close()
    {
        EditForm = nullptr;
        editDialog.reset();
        window.reset();
    }

    // The log's entries, one per line, without the empty line at the end.
    QStringList logLines() const
    {
        QStringList lines = window->input_output->toPlainText().split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    qb::AccountList &list() const { return *window->accounts; }
    QStringList captions() const
    {
        QStringList result;
        for (int i = 0; i < list().rowCount(); ++i)
            result << qb::AccountList::caption(list().row(i));
        return result;
    }

    QTemporaryDir dir;
    QStringList errors;
    std::unique_ptr<TForm1> window;
    std::unique_ptr<TEditForm> editDialog;

private:
    qb::ErrorSink previousSink;
};
