#include "service/linux/linux-service.h"

#include "service/linux/client-process.h"

#include "fileop/file-op.h"
#include "service/package-watch.h"
#include "service/service-paths.h"
#include "support/debug-log.h"
#include "support/key-value-file.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr auto &kCategory = LogCategory::kService;
const char kClientUIName[] = "ostrel-ui";
// The start script starts the client and returns. One that hangs (a client started in the
// foreground, a home on a network that stalls) must not hold the login, and the lock, for ever.
const int kStartScriptWaitMs = 20000;

// atoi without its undefined behaviour on overflow: out-of-range numbers are clamped.
int buildNumber(const std::string &text)
{
    if (text.empty())
        return 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

LinuxService::LinuxService()
{
    parameter = 10000;
    appPath = ServicePaths::userAppPath();
}

LinuxService::~LinuxService() = default;

bool LinuxService::IsClientInstalled()
{
    return access(ServicePaths::clientUIPath().c_str(), F_OK) == 0;
}

namespace {

// The pid that the client UI recorded; none when there is none worth signalling.
std::optional<pid_t> readRecordedPid(const std::string &pidFile)
{
    if (!FSExists(pidFile)) {
        LOG_DEBUG(kCategory, "pid file '%s' does not exist, no need to terminate", pidFile.c_str());
        return std::nullopt;
    }
    KeyValueFile reader;
    reader.keep_quotes = false;
    if (reader.Load(pidFile) < 0) {
        LOG_NOTE(kCategory, "Failed to read pid file '%s', not exist ?", pidFile.c_str());
        return std::nullopt;
    }
    const std::string value = reader["pid"];
    if (value.empty())
        return std::nullopt;
    const std::optional<pid_t> pid = parsePid(value);
    if (!pid)
        LOG_NOTE(kCategory, "invalid pid '%s' in '%s', not signalling", value.c_str(), pidFile.c_str());
    return pid;
}

}  // namespace

void LinuxService::TerminateClientUI()
{
    const std::string pidFile = ServicePaths::pidFile();
    if (const std::optional<pid_t> pid = readRecordedPid(pidFile))
        stopClientUI({ *pid, kClientUIName, pidFile });
}

int LinuxService::UpgradePackage()
{
    // Neither another user's copy nor one this launcher may no longer change is worth stopping the
    // client for.
    if (!copyIsOwn() || !mayChangeCopy("stopping the client UI"))
        return -1;
    // Waited for before the client UI is stopped: a package that stays half unpacked keeps the
    // user's copy, and the client with it, as they are.
    if (!waitForWholePackage(
            ServicePaths::rootResourcePath(), ServicePaths::packageFolder(), packageSettleMs)) {
        LOG_WARNING(kCategory, "package '%s' is still being unpacked after %d s, the installed copy is kept",
            ServicePaths::packageFolder().c_str(), packageSettleMs / 1000);
        return -1;
    }
    if (IsClientInstalled()) {
        LOG_DEBUG(kCategory, "local appdata exist");
        TerminateClientUI();
    }
    return InstallWithBackup();
}

namespace {

// What the start script's wait status says, for the log; empty for a plain success.
std::string scriptEnding(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 0 ? std::string()
                                        : "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was ended by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status))
            + ")";
    return "ended with wait status " + std::to_string(status);
}

}  // namespace

// Whether the start script may be run: from a complete copy (a cut-short one may hold a script cut
// short mid-line) that is the caller's own, down to the script itself.
bool LinuxService::mayStartClient(const std::string &script)
{
    if (leftAlone)
        return false;
    if (!holdsVersionRecord()) {
        LOG_ERROR(kCategory,
            "'%s' has no version record (the copy is missing or incomplete): the client is "
            "not started",
            appPath.c_str());
        return false;
    }
    if (!copyIsOwn())
        return false;
    for (const std::string &path : { appPath + "/package", script }) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && st.st_uid != geteuid()) {
            LOG_WARNING(kCategory, "'%s' belongs to another user (uid %u): the client is not started",
                path.c_str(), static_cast<unsigned>(st.st_uid));
            return false;
        }
    }
    return true;
}

void LinuxService::StartClient()
{
    // Program and argument stay apart, so a home folder with blanks in its name still works.
    const std::string script = appPath + "/package/start-stop";
    if (!mayStartClient(script))
        return;
    const ScriptOutcome outcome = runScript(script, { "start" }, kStartScriptWaitMs);
    switch (outcome.run) {
    case ScriptRun::Ended: {
        const std::string ending = scriptEnding(outcome.status);
        if (!ending.empty())
            LOG_WARNING(kCategory, "start script '%s' %s", script.c_str(), ending.c_str());
        break;
    }
    case ScriptRun::StillRunning:
        LOG_WARNING(kCategory, "start script '%s' has not returned after %d s, it is left running",
            script.c_str(), kStartScriptWaitMs / 1000);
        break;
    case ScriptRun::NotStarted:
        LOG_WARNING(kCategory, "start script '%s' could not be run: %s (%d)", script.c_str(),
            std::strerror(outcome.error), outcome.error);
        break;
    }
}

void LinuxService::LoadVersions()
{
    Service::ReadTargetVersion();
    Service::ReadSourceVersion();
    LOG_DEBUG(kCategory, "Source version: ('%s', '%s')", sourceVersion.build_version.c_str(),
        sourceVersion.icon_overlay_version.c_str());
    LOG_DEBUG(kCategory, "Target version: ('%s', '%s')", targetVersion.build_version.c_str(),
        targetVersion.icon_overlay_version.c_str());
}

bool LinuxService::NeedUpgrade()
{
    const int source = buildNumber(sourceVersion.build_version);
    const int target = buildNumber(targetVersion.build_version);
    LOG_DEBUG(kCategory, "source version = %d, target version = %d", source, target);
    bool upgrade = target > source;
    if (!IsClientInstalled())
        upgrade = true;
    return upgrade;
}
