#include "accounts/account_file.h"

#include "base/file_io.h"
#include "platform/ini_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cstdint>

#include <sys/stat.h>
#include <unistd.h>

namespace qb {
namespace {

const QString kGeneralSection = QStringLiteral("general");
const QString kCountKey = QStringLiteral("num_of_accounts");
const QString kHostnameKey = QStringLiteral("hostname");
const QString kPortKey = QStringLiteral("port");
const QString kUserKey = QStringLiteral("user");
const QString kPasswordKey = QStringLiteral("password");
const QString kEditorKey = QStringLiteral("editor");
// Written only while the option is on, so that files of accounts that never had it
// stay as they were.
const QString kFilesNamedAfterServerKey = QStringLiteral("files_named_after_server");
const QString kTlsKey = QStringLiteral("tls");
const QString kReconnectKey = QStringLiteral("reconnect");

const QByteArray kDefaultPort = QByteArrayLiteral("4006");
const QByteArray kDefaultUser = QByteArrayLiteral("someone");
const QByteArray kDefaultPassword = QByteArrayLiteral("replacemenowok");
const QByteArray kDefaultEditor = QByteArrayLiteral("c:\\windows\\notepad.exe");

QString accountSection(qsizetype number)
{
    return QStringLiteral("account_%1").arg(number);
}

const QString kConfigFileName = QStringLiteral("quillbox.ini");

// Whether this user may both read and write the file at `native` (its mode bits
// honoured for root as well, as the save honours them).
bool readableAndWritable(const QByteArray &native, const struct stat &info)
{
    return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 && ::access(native.constData(), R_OK | W_OK) == 0;
}

ProgramFolderState programFolderState(const QString &besidePath, const QString &configPath)
{
    ProgramFolderState state;
    struct stat info {};
    const QByteArray beside = QFile::encodeName(besidePath);
    // A link counts as there, whether or not it leads anywhere: the save writes through it.
    state.accountFileExists = ::lstat(beside.constData(), &info) == 0;
    // Only a file that leads somewhere can belong to another user.
    if (state.accountFileExists && ::stat(beside.constData(), &info) == 0)
        state.accountFileUsable = info.st_uid == ::geteuid() || readableAndWritable(beside, info);
    const QByteArray folder = QFile::encodeName(QFileInfo(besidePath).absolutePath());
    state.writable = ::stat(folder.constData(), &info) == 0 && S_ISDIR(info.st_mode)
        && (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 && ::access(folder.constData(), W_OK | X_OK) == 0;
    state.configFileExists = ::lstat(QFile::encodeName(configPath).constData(), &info) == 0;
    return state;
}

// An on/off value as a user would type it: 1, true, yes or on (in any case) is on;
// 0, false, no, off, an empty value and anything else is off, the default.
bool readSwitch(const IniFile &ini, const QString &section, const QString &key)
{
    const QString value = ini.readString(section, key, QString()).trimmed().toLower();
    return value == u"1" || value == u"true" || value == u"yes" || value == u"on";
}

// Writes "1" for on; "0" only over a value that reads as on.
void writeSwitch(IniFile &ini, const QString &section, const QString &key, bool on)
{
    if (on)
        ini.writeString(section, key, QStringLiteral("1"));
    else if (readSwitch(ini, section, key))
        ini.writeString(section, key, QStringLiteral("0"));
}

} // namespace

QString accountFilePath(const QString &executablePath)
{
    const qsizetype nameStart = executablePath.lastIndexOf(u'/') + 1;
    const qsizetype dot = executablePath.lastIndexOf(u'.');
    if (dot >= nameStart)
        return executablePath.left(dot) + QStringLiteral(".ini");
    return executablePath + QStringLiteral(".ini");
}

bool isSystemFolder(const QString &folder)
{
    // The folders a package or an install puts programs in. Not all of /usr: a source
    // tree built in /usr/src or /usr/local/src is the user's own.
    static const QStringList programFolders{QStringLiteral("/bin"),
                                            QStringLiteral("/sbin"),
                                            QStringLiteral("/usr/bin"),
                                            QStringLiteral("/usr/sbin"),
                                            QStringLiteral("/usr/games"),
                                            QStringLiteral("/usr/local/bin"),
                                            QStringLiteral("/usr/local/sbin"),
                                            QStringLiteral("/usr/local/games")};
    static const QStringList programTrees{QStringLiteral("/opt"),           QStringLiteral("/snap"),
                                          QStringLiteral("/usr/lib"),       QStringLiteral("/usr/libexec"),
                                          QStringLiteral("/usr/local/lib"), QStringLiteral("/usr/local/libexec")};
    const QString clean = QDir::cleanPath(folder);
    const auto holds = [&](const QString &tree) { return clean == tree || clean.startsWith(tree + u'/'); };
    return programFolders.contains(clean) || std::any_of(programTrees.begin(), programTrees.end(), holds);
}

AccountFileLocation chooseAccountFile(const QString &executablePath, const QString &configFolder,
                                      ProgramFolderState state)
{
    const QString beside = accountFilePath(executablePath);
    const QString inConfig = QDir::cleanPath(configFolder + u'/' + kConfigFileName);
    if (isSystemFolder(QFileInfo(executablePath).absolutePath())) {
        // An earlier version may have left this user's accounts beside an installed
        // program: they are read from there until this user's own file exists.
        if (state.accountFileExists && state.accountFileUsable && !state.configFileExists)
            return {inConfig, beside};
        return {inConfig, inConfig};
    }
    if (state.accountFileExists ? state.accountFileUsable : state.writable)
        return {beside, beside};
    return {inConfig, inConfig};
}

AccountFileLocation locateAccountFile(const QString &executablePath, const QString &configFolder)
{
    const QString inConfig = QDir::cleanPath(configFolder + u'/' + kConfigFileName);
    const AccountFileLocation location =
        chooseAccountFile(executablePath, configFolder, programFolderState(accountFilePath(executablePath), inConfig));
    if (location.path == inConfig) {
        // Best effort: when it can't be made, the save that needs it fails, naming the file.
        const QString absolute = QDir::cleanPath(QFileInfo(configFolder).absoluteFilePath());
        [[maybe_unused]] const Result<> made = fileio::makePrivateFolders(QFile::encodeName(absolute));
    }
    return location;
}

std::vector<Account> loadAccountFile(const QString &path, const PasswordProtection &protection)
{
    const IniFile ini = IniFile::load(path);
    const qint32 count = std::min(ini.readInteger(kGeneralSection, kCountKey, 1), kMaxAccountCount);

    std::vector<Account> accounts;
    accounts.reserve(std::size_t(std::max(count, 0)));
    for (qint32 number = 1; number <= count; ++number) {
        const QString section = accountSection(number);
        Account account;
        // The default password is plain text and passes unprotect() unchanged. A value
        // this user's key can't open is kept as it is, never taken as the password.
        const QByteArray stored = ini.readBytes(section, kPasswordKey, kDefaultPassword);
        if (std::optional<QByteArray> password = protection.unprotect(stored))
            account.password = std::move(*password);
        else
            account.unreadablePassword = stored;
        account.hostname = ini.readBytes(section, kHostnameKey, kDefaultServerHost);
        account.port = ini.readBytes(section, kPortKey, kDefaultPort);
        account.user = ini.readBytes(section, kUserKey, kDefaultUser);
        account.editor = ini.readBytes(section, kEditorKey, kDefaultEditor);
        account.filesNamedAfterServer = readSwitch(ini, section, kFilesNamedAfterServerKey);
        account.secureConnection = readSwitch(ini, section, kTlsKey);
        account.reconnect = readSwitch(ini, section, kReconnectKey);
        accounts.push_back(std::move(account));
    }
    return accounts;
}

void saveAccountFile(const QString &path, const std::vector<Account> &accounts, const PasswordProtection &protection)
{
    IniFile ini = IniFile::load(path);
    ini.writeInteger(kGeneralSection, kCountKey, qint32(std::min<std::size_t>(accounts.size(), INT32_MAX)));
    qsizetype number = 0;
    for (const Account &account : accounts) {
        const QString section = accountSection(++number);
        ini.writeBytes(section, kHostnameKey, account.hostname);
        ini.writeBytes(section, kPortKey, account.port);
        ini.writeBytes(section, kUserKey, account.user);
        // A password this user's key can't open goes back as it was read.
        ini.writeBytes(section, kPasswordKey,
                       account.passwordUnreadable() ? account.unreadablePassword
                                                    : protection.protect(account.password));
        ini.writeBytes(section, kEditorKey, account.editor);
        // Off is written only over a value that reads as on (a section that held
        // another account, say); a file without the key keeps every byte.
        writeSwitch(ini, section, kFilesNamedAfterServerKey, account.filesNamedAfterServer);
        writeSwitch(ini, section, kTlsKey, account.secureConnection);
        writeSwitch(ini, section, kReconnectKey, account.reconnect);
    }
    ini.save(path);
}

} // namespace qb
