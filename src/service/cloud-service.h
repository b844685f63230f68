#pragma once

#include "service/backup-names.h"

#include <functional>
#include <string>
#include <vector>

// The four version strings of an INFO file, section [Version].
struct PackageVersion {
    std::string major_version;
    std::string minor_version;
    std::string build_version;
    std::string icon_overlay_version;
};

// The install/upgrade service: brings the user's copy of the client up to the system package.
// Operations that can fail return 0 for success and -1 for failure.
class Service
{
public:
    Service() = default;
    virtual ~Service();

    virtual void TerminateClientUI() = 0;
    virtual void SetParameter(int value);
    [[nodiscard]] virtual int UpgradePackage() = 0;
    virtual void StartClient() = 0;
    virtual void LoadVersions() = 0;
    virtual bool NeedUpgrade() = 0;
    // Unpacks the package archive into appPath.
    [[nodiscard]] virtual int ExtractPackage();
    // Copies the unpacked package folder into appPath; the copy gets its version record only when
    // the package did not change meanwhile.
    [[nodiscard]] virtual int CopyPackage();
    virtual void ReadSourceVersion();
    virtual void ReadTargetVersion();
    // Moves the old copy aside, installs, then removes the backups or puts the old copy back.
    [[nodiscard]] virtual int InstallWithBackup();
    // Moves the predecessor's data folder into the per-user folder and removes the old folder.
    virtual void MigrateLegacyData();

    // Recursive copy of a file or a folder tree. A folder's INFO file is written after everything
    // else in that folder, so that an interrupted copy never carries a version record. The files
    // are flushed together, once, before the top folder's INFO; success means all is on the disk.
    [[nodiscard]] int FSCopyPath(const std::string &src, const std::string &dst);
    // Removes the predecessor's aged application folder.
    void RemoveAgedAppFolder();
    // Discards backups beside a complete copy that an interrupted run left behind, and takes up the
    // discarded backups that an earlier run did not free.
    void removeLeftoverBackups();
    // Frees the discarded backups; called once the client has been started.
    void freeDiscardedBackups();

    // Whether the copy carries its version record, which the installation writes last: a copy
    // without one is incomplete.
    bool holdsVersionRecord() const;
    // Whether the per-user folder and the copy belong to the user the launcher runs as (or are not
    // there). If not, one WARNING says so and the service leaves the copy alone from then on.
    [[nodiscard]] bool copyIsOwn();
    // Asked before every step that moves, removes or rolls back the copy. False, with one WARNING
    // naming the step, once the single-instance lock is no longer this launcher's; the service
    // leaves the copy and the client alone from then on.
    [[nodiscard]] bool mayChangeCopy(const char *step);

    int parameter;
    std::string appPath;
    // Backups renamed out of the way and not yet freed.
    std::vector<std::string> discardedBackups;
    PackageVersion targetVersion;
    PackageVersion sourceVersion;
    // Whether this launcher still holds the single-instance lock, asked by mayChangeCopy. Unset: it
    // always does.
    std::function<bool()> lockHeld;
    // Set once the service has stopped touching the copy (lock lost, copy of another user): nothing
    // more is changed or started.
    bool leftAlone = false;
    // How long an installation waits for a package that dpkg is unpacking to be whole.
    int packageSettleMs = 60000;

private:
    void discardBackup(const std::string &path);
    void discardLeftovers();
};
