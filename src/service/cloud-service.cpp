#include "service/cloud-service.h"

#include "extract/extractor.h"
#include "fileop/file-op.h"
#include "service/package-watch.h"
#include "service/service-paths.h"
#include "support/debug-log.h"
#include "support/open-file.h"
#include "support/small-file.h"
#include "support/unique-dir.h"
#include "support/unique-fd.h"

#include <QSettings>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr auto &kCategory = LogCategory::kService;
const char kInfoName[] = "INFO";
// Copies of a package that keeps changing under them before the installation gives up.
constexpr int kCopyAttempts = 3;

// The name under which QSettings reads a file. QSettings takes a name as text, which cannot carry
// bytes that are not UTF-8 (a home folder named in Latin-1): such a file is read through the name
// that /proc gives its open descriptor, held open while it is read.
struct SettingsName {
    QString name;
    UniqueFd held;
};

SettingsName settingsName(const std::string &path)
{
    SettingsName settings { QString::fromUtf8(path.c_str()), UniqueFd() };
    if (settings.name.toUtf8().toStdString() == path)
        return settings;
    settings.held = openWithoutBlocking(path.c_str(), O_RDONLY, FileKinds::Regular).fd;
    if (settings.held.valid())
        settings.name = QStringLiteral("/proc/self/fd/%1").arg(settings.held.get());
    return settings;
}

// version with the fields that the file carries; the others keep their value.
PackageVersion readVersionRecord(const std::string &path, PackageVersion version)
{
    // QSettings opens and reads whatever lies there, and would wait forever on a named pipe or read
    // a device without end. So the file is first read the careful way; a missing or unreadable one
    // carries no keys, as before, and one that is no small regular file is named in the log.
    const SmallFile record = readSmallFile(path);
    if (!record.ok()) {
        if (record.error == EINVAL || record.error == EFBIG)
            LOG_WARNING(
                kCategory, "version record '%s' is not readable: %s", path.c_str(), record.why.c_str());
        return version;
    }
    const SettingsName settings = settingsName(path);
    QSettings info(settings.name, QSettings::IniFormat);
    info.beginGroup(QStringLiteral("Version"));
    const struct {
        const char *key;
        std::string *field;
    } fields[] = {
        { "major_version", &version.major_version },
        { "minor_version", &version.minor_version },
        { "build_version", &version.build_version },
        { "icon_overlay_version", &version.icon_overlay_version },
    };
    for (const auto &entry : fields) {
        const QString key = QString::fromLatin1(entry.key);
        if (info.contains(key))
            *entry.field = info.value(key).toString().toUtf8().toStdString();
    }
    return version;
}

// A copy made by CopyPackage gets its INFO last, so a folder without one was cut short.
bool isCompleteCopy(const std::string &folder)
{
    FSStatInfo info;
    return FSStat(folder + "/" + kInfoName, info) == FS_OK && info.type == FILE_TYPE_REGULAR;
}

// The user id of whoever owns what lies at path; none when nothing is there. A link is followed only
// when asked: the per-user folder may be a link to another disk, the copy's entries never are.
std::optional<uid_t> ownerOf(const std::string &path, FolderLinks links)
{
    struct stat st {};
    if ((links == FolderLinks::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return std::nullopt;
    return st.st_uid;
}

// Another user's folder is theirs to change: run with their HOME (su without -, sudo -E), the
// launcher would otherwise replace their copy, or leave files in it that they cannot remove.
bool belongsToAnother(const std::string &path, FolderLinks links)
{
    const std::optional<uid_t> owner = ownerOf(path, links);
    if (!owner || *owner == ::geteuid())
        return false;
    LOG_WARNING(kCategory, "'%s' belongs to another user (uid %u): nothing in it is run, moved or removed",
        path.c_str(), static_cast<unsigned>(*owner));
    return true;
}

// The first symbolic link on the way down to path: top itself and every folder between it and path,
// but not path, which the removal itself does not follow. A folder of
// the predecessor's that is a link leads into something the user keeps elsewhere, where its fixed
// names ("app", "data") may well be the user's own folders.
std::string linkOnTheWay(const std::string &top, const std::string &path)
{
    if (path.compare(0, top.size(), top) != 0)
        return std::string();
    std::string::size_type end = top.size();
    for (;;) {
        const std::string prefix = path.substr(0, end);
        FSStatInfo info;
        if (FSStat(prefix, info) == FS_OK && info.type == FILE_TYPE_LINK)
            return prefix;
        end = path.find('/', end + 1);
        if (end == std::string::npos)
            return std::string();
    }
}

// Whether path below the predecessor's folder may be changed: through a linked legacy folder (or a
// linked folder on the way) the change would reach the user's own folders, and another user's
// folder is theirs. A link is named at NOTE, with what would have been done through it.
bool mayChangeLegacy(const std::string &legacyFolder, const std::string &path, const char *done)
{
    const std::string link = linkOnTheWay(legacyFolder, path);
    if (!link.empty()) {
        LOG_NOTE(kCategory, "'%s' is a symbolic link, nothing is %s through it", link.c_str(), done);
        return false;
    }
    return !belongsToAnother(legacyFolder, FolderLinks::DoNotFollow)
        && !belongsToAnother(path, FolderLinks::DoNotFollow);
}

}  // namespace

Service::~Service() = default;

void Service::SetParameter(int value)
{
    parameter = value;
}

void Service::ReadTargetVersion()
{
    targetVersion = readVersionRecord(ServicePaths::systemInfo(), targetVersion);
    LOG_INFO(kCategory, "target_version = (%s, %s, %s, %s)", targetVersion.major_version.c_str(),
        targetVersion.minor_version.c_str(), targetVersion.build_version.c_str(),
        targetVersion.icon_overlay_version.c_str());
}

void Service::ReadSourceVersion()
{
    const std::string path = ServicePaths::userInfo();
    if (!FSExists(path)) {
        LOG_INFO(kCategory, "source does not exist");
        return;
    }
    sourceVersion = readVersionRecord(path, sourceVersion);
    LOG_INFO(kCategory, "source_version = (%s, %s, %s, %s)", sourceVersion.major_version.c_str(),
        sourceVersion.minor_version.c_str(), sourceVersion.build_version.c_str(),
        sourceVersion.icon_overlay_version.c_str());
}

namespace {

// Where the old copy was put: backup is its path (empty when there was none), lastName the number of
// the last backup name tried. Once the new copy is whole the backup names up to that one are cleared.
struct OldCopy {
    std::string backup;
    int lastName = 0;
};

// A run killed after moving the old copy aside leaves that complete copy under the first backup
// name and at most a partial new copy (no INFO) in its place. The complete copy stays the one to
// return to: backing up the partial copy instead would make a failed retry restore the partial
// copy, and every further interruption would take one more backup name.
bool interruptedBefore(const std::string &app)
{
    const std::string first = BackupName(app, 0);
    if (isCompleteCopy(app) || !isCompleteCopy(first))
        return false;
    const std::optional<uid_t> owner = ownerOf(first, FolderLinks::DoNotFollow);
    return owner && *owner == ::geteuid();
}

// The partial copy that the interrupted run left in place, if any, goes. None when it stays.
std::optional<OldCopy> resumeInterrupted(Service &service, const std::string &app)
{
    const OldCopy kept { BackupName(app, 0), 0 };
    LOG_NOTE(kCategory, "resuming an interrupted installation, old installation kept in '%s'",
        kept.backup.c_str());
    if (!FSExists(app))
        return kept;
    if (!service.mayChangeCopy("removing the incomplete copy"))
        return std::nullopt;
    if (FSRemove(app) < 0) {
        LOG_ERROR(kCategory, "failed to remove incomplete installation '%s'", app.c_str());
        return std::nullopt;
    }
    return kept;
}

// Tries the backup names in turn. None when the old copy could not be moved.
std::optional<OldCopy> moveAside(Service &service, const std::string &app)
{
    for (int n = 0;; ++n) {
        const std::string name = BackupName(app, n);
        if (!service.mayChangeCopy("moving the old copy aside"))
            return std::nullopt;
        if (FSMove(app, name) == FS_OK)
            return OldCopy { name, n };
        LOG_ERROR(kCategory, "failed to backup app from '%s' -> '%s'", app.c_str(), name.c_str());
        if (n == kLastBackup) {
            LOG_ERROR(kCategory, "failed to backup app from '%s' -> '%s' at max retries, exiting",
                app.c_str(), name.c_str());
            return std::nullopt;
        }
    }
}

// Puts the old copy out of the way, or finds it where an interrupted run left it. None when the
// installation cannot go on.
std::optional<OldCopy> keepOldCopy(Service &service, const std::string &app)
{
    if (interruptedBefore(app))
        return resumeInterrupted(service, app);
    if (FSExists(app))
        return moveAside(service, app);
    return OldCopy {};
}

void rollBack(Service &service, const std::string &app, const std::string &backup)
{
    if (backup.empty()) {
        LOG_ERROR(kCategory, "Failed to extract package, and no old installation to rollback");
        return;
    }
    // Without the lock the copy in place may be another launcher's new one, not this run's remains.
    if (!service.mayChangeCopy("the rollback"))
        return;
    LOG_ERROR(kCategory, "Failed to extract package, rollback to old installation");
    (void)FSRemove(app);
    if (!service.mayChangeCopy("putting the old copy back"))
        return;
    // The user's old copy then lies only under the backup name; the line says where.
    if (FSMove(backup, app) != FS_OK)
        LOG_ERROR(kCategory, "failed to restore old installation from '%s'", backup.c_str());
}

// Renames without ever replacing what lies at to (a plain rename replaces an empty folder). 0, or -1
// with errno.
int renameNoReplace(const std::string &from, const std::string &to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL)
        return -1;
    // A file system without the flag: the name is this run's own and the lock keeps other launchers
    // out, so a look first is as good.
    if (FSExists(to)) {
        errno = EEXIST;
        return -1;
    }
    return std::rename(from.c_str(), to.c_str());
}

// The parent folder of app, empty for a path without one.
std::string parentOf(const std::string &app)
{
    const std::string::size_type slash = app.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : app.substr(0, slash);
}

// The entries of app's folder whose names match, as paths.
std::vector<std::string> siblingsNamed(
    const std::string &app, bool (*matches)(const std::string &, const std::string &))
{
    std::vector<std::string> found;
    const std::string folder = parentOf(app);
    FSDirHandle handle;
    if (folder.empty() || FSOpenDir(folder, 0, handle) < 0)
        return found;
    FSDirEntry entry;
    while (FSReadDir(handle, entry) > 0) {
        if (matches(entry.name, app))
            found.push_back(folder + "/" + entry.name);
    }
    return found;
}

}  // namespace

// Renames path to a discarded name of this run's own, in the same folder, so that it stops being a
// backup at once; its blocks are freed by freeDiscardedBackups. Where the rename fails, it is removed
// here and now, as nothing must remain under a backup name.
void Service::discardBackup(const std::string &path)
{
    if (belongsToAnother(path, FolderLinks::DoNotFollow))
        return;
    for (int tries = 0; tries < 100; ++tries) {
        const std::string name = makeDiscardedName(appPath);
        if (renameNoReplace(path, name) == 0) {
            discardedBackups.push_back(name);
            return;
        }
        if (errno == ENOENT)
            return;
        if (errno != EEXIST)
            break;
    }
    const int err = errno;
    LOG_WARNING(kCategory, "cannot move backup '%s' out of the way: %s (%d), removing it now", path.c_str(),
        strerror(err), err);
    // A backup that stays takes a name from later installations and its space from the user; the next
    // run with nothing to install tries again.
    if (FSRemoveTree(path) < 0)
        LOG_WARNING(kCategory, "failed to remove backup '%s'", path.c_str());
}

// Discarded backups that an earlier run did not get to free join this run's.
void Service::discardLeftovers()
{
    for (const std::string &leftover : siblingsNamed(appPath, isDiscardedName)) {
        if (belongsToAnother(leftover, FolderLinks::DoNotFollow))
            continue;
        LOG_INFO(kCategory, "removing discarded backup '%s'", leftover.c_str());
        discardedBackups.push_back(leftover);
    }
}

void Service::freeDiscardedBackups()
{
    // The client has been started already, so nothing waits for this but the launcher's exit. It
    // keeps the normal disk priority: at idle priority, on a disk that other programs keep busy, the
    // freeing was starved for seconds (30000 files: whole run 18.4 s against 6.5 s for the floor and
    // rm -rf), and the client's own start gained nothing from it.
    for (const std::string &path : discardedBackups) {
        if (FSRemoveTree(path) < 0)
            LOG_WARNING(kCategory, "failed to remove backup '%s'", path.c_str());
    }
    discardedBackups.clear();
}

bool Service::holdsVersionRecord() const
{
    return isCompleteCopy(appPath);
}

bool Service::copyIsOwn()
{
    if (leftAlone)
        return false;
    if (belongsToAnother(ServicePaths::userTarnwellPath(), FolderLinks::Follow)
        || belongsToAnother(appPath, FolderLinks::DoNotFollow)) {
        leftAlone = true;
        return false;
    }
    return true;
}

bool Service::mayChangeCopy(const char *step)
{
    if (leftAlone)
        return false;
    if (!lockHeld || lockHeld())
        return true;
    leftAlone = true;
    LOG_WARNING(kCategory,
        "the single-instance lock was taken away before %s: '%s' and the client are left to the launcher "
        "that holds it now",
        step, appPath.c_str());
    return false;
}

int Service::InstallWithBackup()
{
    if (!copyIsOwn())
        return -1;
    const std::optional<OldCopy> old = keepOldCopy(*this, appPath);
    if (!old)
        return -1;
    if (!mayChangeCopy("copying the package"))
        return -1;
    if (CopyPackage() != 0) {
        rollBack(*this, appPath, old->backup);
        return -1;
    }
    LOG_INFO(kCategory, "user installation is ready, removing backup app");
    discardLeftovers();
    for (int n = 0; n <= old->lastName && mayChangeCopy("removing the backups"); ++n)
        discardBackup(BackupName(appPath, n));
    return 0;
}

int Service::ExtractPackage()
{
    const std::string app = ServicePaths::userAppPath();
    const std::string archive = ServicePaths::packageArchive();
    if (FSMKDir(app, true) < 0) {
        LOG_ERROR(kCategory, "failed to create folder: '%s'", app.c_str());
        return -1;
    }
    LOG_INFO(kCategory, "extract package: '%s' -> '%s'", archive.c_str(), app.c_str());
    Extractor extractor;
    extractor.SetArchivePath(archive);
    extractor.SetDestination(app);
    return extractor.Extract();
}

namespace {

// What a copy asks as it goes. mayGoOn: before each folder, whether to go on at all; mayComplete: at
// the top, once everything but the version record is on the disk, whether the copy may now be
// marked complete. Unset: always.
struct CopyChecks {
    std::function<bool()> mayGoOn;
    std::function<bool()> mayComplete;
};

// Where in the tree a folder's copy is: the top is made with its parents, flushed as a whole and
// asked whether it may be completed; the folders below are made in their parent and filled.
enum class Level { Top, Below };
// Whether a file is flushed as it is copied, or left to the one flush of the whole tree.
enum class Flush { PerFile, Deferred };

int copyPath(const std::string &src, const std::string &dst, Level level, const CopyChecks &checks);

// A link to a regular file arrives as a copy of that file. Any other link (to a folder, to nothing)
// is made again as a link with the same text: the copy then leads where the package leads, and a
// link back up the tree cannot make the copy endless.
bool linksToRegularFile(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool linksToFolder(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives the copy of one folder entry. Files are not flushed one by one: the whole tree is flushed
// at once before its version record is written.
int copyEntry(const std::string &src, const std::string &dst, int type, const std::string &name,
    const std::string &destName, Flush flush, const CopyChecks &checks)
{
    const std::string s = src + "/" + name;
    const std::string d = dst + "/" + destName;
    int r = FS_OK;
    if (type == FILE_TYPE_NONE) {
        // Some file systems leave the type out of folder entries; ask the entry itself, or a
        // folder would be taken for a file and fail to copy.
        FSStatInfo entryInfo;
        if (FSStat(s, entryInfo) < 0) {
            LOG_ERROR(kCategory, "FSCopyPath: failed to stat source '%s'", s.c_str());
            r = FS_FAILED;
        }
        type = entryInfo.type;
    }
    if (r == FS_OK) {
        if (type == FILE_TYPE_DIR)
            r = copyPath(s, d, Level::Below, checks);
        else if (type == FILE_TYPE_LINK && !linksToRegularFile(s))
            r = FSCopyLink(s, d);
        else
            r = flush == Flush::PerFile ? CopyFile(s, d, false, true) : CopyFileUnflushed(s, d, true);
    }
    if (r < 0)
        LOG_ERROR(kCategory, "FSCopyPath: failed to copy from '%s' to '%s'", s.c_str(), d.c_str());
    return r;
}

// Written under another name and then renamed, so that a run cut short while writing it leaves no
// version record rather than an empty one that passes for a complete copy. At the top (where the
// tree's flush is given) the tree is on the disk before the record is written, and the record is on
// the disk before success.
int copyVersionRecord(const std::string &src, const std::string &dst, int type, FSFlushHandle *flush)
{
    const std::string info = dst + "/" + kInfoName;
    const std::string part = std::string(kInfoName) + ".part";
    if (copyEntry(src, dst, type, kInfoName, part, flush ? Flush::PerFile : Flush::Deferred, CopyChecks())
        < 0)
        return FS_FAILED;
    if (std::rename((dst + "/" + part).c_str(), info.c_str()) != 0) {
        const int err = errno;
        LOG_ERROR(kCategory, "FSCopyPath: rename('%s/%s' -> '%s'): %s (%d)", dst.c_str(), part.c_str(),
            info.c_str(), strerror(err), err);
        LOG_ERROR(kCategory, "FSCopyPath: failed to copy from '%s' to '%s'", (src + "/" + kInfoName).c_str(),
            info.c_str());
        return FS_FAILED;
    }
    if (flush && FSFlushFolder(*flush) < 0) {
        LOG_ERROR(kCategory, "FSCopyPath: failed to flush '%s' to the disk", dst.c_str());
        // Without the flush the record may not survive a crash while the files did: take it back,
        // so that the next run installs again rather than trusting a copy that failed.
        (void)std::remove(info.c_str());
        return FS_FAILED;
    }
    return FS_OK;
}

// How the copy of a folder's entries went. The version record is only found, to be copied last.
struct EntriesCopy {
    bool ok = false;
    // The version record's entry type (FILE_TYPE_NONE where the folder does not tell); none when the
    // folder holds no version record.
    std::optional<int> versionRecord;
};

EntriesCopy copyEntries(const std::string &src, const std::string &dst, const CopyChecks &checks)
{
    EntriesCopy copied;
    FSDirHandle dir;
    if (FSOpenDir(src, 0, dir) < 0) {
        // An unreadable package folder must not pass for an installed one: the caller would drop
        // the old copy for an empty folder.
        LOG_WARNING(kCategory, "FSCopyPath: failed to create handle  for src '%s' failed", src.c_str());
        return copied;
    }
    FSDirEntry entry;
    int read;
    while ((read = FSReadDir(dir, entry)) > 0) {
        if (entry.name == "." || entry.name == "..")
            continue;
        if (entry.name == kInfoName) {
            copied.versionRecord = entry.type;
            continue;
        }
        if (copyEntry(src, dst, entry.type, entry.name, entry.name, Flush::Deferred, checks) < 0)
            return copied;
    }
    copied.ok = read == 0;
    return copied;
}

// A folder's own copy: made, filled, flushed at the top, and given its version record last.
int copyFolder(const std::string &src, const std::string &dst, Level level, const CopyChecks &checks)
{
    const bool top = level == Level::Top;
    if (checks.mayGoOn && !checks.mayGoOn())
        return FS_FAILED;
    // Below the top the parent was made a moment ago; walking every prefix from the root again would
    // cost a status call per path component for every folder of the tree.
    if (FSMKDir(dst, top) < 0) {
        LOG_ERROR(kCategory, "FSCopyPath: failed to create dest folder '%s'", dst.c_str());
        return FS_FAILED;
    }
    FSFlushHandle flush;
    if (top && FSFlushBegin(dst, flush) < 0) {
        LOG_ERROR(kCategory, "FSCopyPath: failed to flush '%s' to the disk", dst.c_str());
        return FS_FAILED;
    }
    const EntriesCopy entries = copyEntries(src, dst, checks);
    if (!entries.ok)
        return FS_FAILED;
    if (top && FSFlushEnd(flush) < 0) {
        LOG_ERROR(kCategory, "FSCopyPath: failed to flush '%s' to the disk", dst.c_str());
        return FS_FAILED;
    }
    if (top && checks.mayComplete && !checks.mayComplete())
        return FS_FAILED;
    if (!entries.versionRecord)
        return FS_OK;
    return copyVersionRecord(src, dst, *entries.versionRecord, top ? &flush : nullptr);
}

int copyPath(const std::string &src, const std::string &dst, Level level, const CopyChecks &checks)
{
    LOG_DEBUG(kCategory, "copy from '%s' to '%s'", src.c_str(), dst.c_str());

    FSStatInfo info;
    if (FSStat(src, info) < 0) {
        LOG_ERROR(kCategory, "FSCopyPath: failed to stat source '%s'", src.c_str());
        return FS_FAILED;
    }
    if (!info.exists) {
        LOG_ERROR(kCategory, "FSCopyPath: source path '%s' does not exist", src.c_str());
        return FS_FAILED;
    }
    // The package folder itself may be a link to where an administrator keeps it.
    const bool linkedFolder = level == Level::Top && info.type == FILE_TYPE_LINK && linksToFolder(src);
    if (info.type != FILE_TYPE_DIR && !linkedFolder)
        return CopyFile(src, dst, false, false) == FS_OK ? FS_OK : FS_FAILED;
    return copyFolder(src, dst, level, checks);
}

}  // namespace

int Service::FSCopyPath(const std::string &src, const std::string &dst)
{
    return copyPath(src, dst, Level::Top, CopyChecks());
}

// A copy is completed (given its version record) only when the package is as it was when the copy
// began, and the copy is still this launcher's to complete. A package that changed meanwhile (dpkg
// at work) is copied again once it is whole.
int Service::CopyPackage()
{
    const std::string root = ServicePaths::rootResourcePath();
    const std::string package = ServicePaths::packageFolder();
    const std::string app = ServicePaths::userAppPath();
    LOG_INFO(kCategory, "copy package:'%s' -> '%s' ", package.c_str(), app.c_str());
    for (int attempt = 1;; ++attempt) {
        const std::optional<PackageState> before = waitForWholePackage(root, package, packageSettleMs);
        if (!before) {
            LOG_ERROR(kCategory, "package '%s' is still being unpacked after %d s, not copied",
                package.c_str(), packageSettleMs / 1000);
            return -1;
        }
        const auto unchanged = [&] { return readPackageState(root, package) == *before; };
        CopyChecks checks;
        // A launcher that lost the lock stops within a folder, not at the end of a long copy into a
        // folder that another launcher now fills.
        checks.mayGoOn = [this] { return mayChangeCopy("copying the package"); };
        checks.mayComplete = [&] { return unchanged() && mayChangeCopy("completing the copy"); };
        if (copyPath(package, app, Level::Top, checks) == FS_OK)
            return 0;
        // A copy that failed for its own reasons, or that is no longer this launcher's, stays failed.
        if (leftAlone || unchanged())
            return -1;
        if (attempt == kCopyAttempts) {
            LOG_ERROR(
                kCategory, "package '%s' kept changing while it was copied, not copied", package.c_str());
            return -1;
        }
        LOG_NOTE(kCategory, "package '%s' changed while it was copied, copying it again", package.c_str());
        if (!mayChangeCopy("copying the package again"))
            return -1;
        if (FSRemoveTree(app) < 0) {
            LOG_ERROR(kCategory, "failed to remove incomplete installation '%s'", app.c_str());
            return -1;
        }
    }
}

void Service::RemoveAgedAppFolder()
{
    const std::string legacyFolder = ServicePaths::legacyPath();
    const std::string aged = ServicePaths::agedAppFolder();
    LOG_INFO(kCategory, "removing aged app folder %s", aged.c_str());
    if (mayChangeLegacy(legacyFolder, aged, "removed"))
        (void)FSRemove(aged);
}

void Service::removeLeftoverBackups()
{
    if (!copyIsOwn())
        return;
    discardLeftovers();
    // Only a complete copy makes a backup useless; a copy without its version record may still need
    // the backup that a later run goes back to.
    if (parentOf(appPath).empty() || !isCompleteCopy(appPath))
        return;
    for (const std::string &leftover : siblingsNamed(appPath, isBackupName)) {
        if (!mayChangeCopy("removing leftover backups"))
            return;
        if (belongsToAnother(leftover, FolderLinks::DoNotFollow))
            continue;
        LOG_INFO(kCategory, "removing leftover backup '%s'", leftover.c_str());
        discardBackup(leftover);
    }
}

void Service::MigrateLegacyData()
{
    const std::string legacyFolder = ServicePaths::legacyPath();
    const std::string legacyData = ServicePaths::legacyDataPath();
    const std::string userFolder = ServicePaths::userTarnwellPath();
    const std::string userData = ServicePaths::userDataPath();

    if (!FSExists(userFolder) && FSMKDir(userFolder, true) < 0) {
        LOG_ERROR(kCategory, "Failed to create Tarnwell folder");
        return;
    }
    if (!mayChangeLegacy(legacyFolder, legacyData, "moved or removed"))
        return;

    // The legacy folder goes only once its data is safe in the new place.
    bool dataSafe = true;
    if (FSExists(legacyData) && FSMove(legacyData, userData) < 0) {
        LOG_ERROR(kCategory, "Failed to move data to Tarnwell folder");
        dataSafe = false;
    }
    if (dataSafe && FSExists(legacyFolder) && FSRemove(legacyFolder) < 0)
        LOG_ERROR(kCategory, "Failed to remove old .Nimbarro folder");
}
