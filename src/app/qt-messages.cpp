#include "app/qt-messages.h"

#include "app/window-guard.h"
#include "support/debug-log.h"

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>

namespace {

constexpr auto &kCategory = LogCategory::kLauncher;

// One message, cut to a length that tells the cause.
struct LastMessage {
    char text[1024];
    size_t length;
};

LastMessage fallback;
// Shared with the children forked later, so that their supervisor can name what ended them.
LastMessage *kept = &fallback;
std::mutex keeping;
QtMessageHandler previousHandler = nullptr;
std::atomic<bool> logOpen { false };

void keep(const QByteArray &text)
{
    std::lock_guard<std::mutex> lock(keeping);
    const size_t length = std::min(static_cast<size_t>(text.size()), sizeof kept->text);
    std::memcpy(kept->text, text.constData(), length);
    kept->length = length;
}

void onQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) {
        // Some run over several lines; a log line is one.
        const QByteArray text = message.toUtf8().simplified();
        keep(text);
        if (logOpen.load())
            LOG_NOTE(kCategory, "Qt: %s", text.constData());
    }
    if (previousHandler)
        previousHandler(type, context, message);
    // Qt aborts when this returns; a run whose worker is busy may first be finished without the window.
    if (type == QtFatalMsg)
        WindowGuard::fatalMessage();
}

}  // namespace

void forwardQtMessages()
{
    void *shared
        = ::mmap(nullptr, sizeof(LastMessage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared != MAP_FAILED)
        kept = new (shared) LastMessage {};
    previousHandler = qInstallMessageHandler(onQtMessage);
}

void qtMessagesReachLog()
{
    logOpen.store(true);
}

void qtMessagesLeaveLog()
{
    logOpen.store(false);
}

QByteArray lastQtMessageClause()
{
    std::lock_guard<std::mutex> lock(keeping);
    const size_t length = std::min(kept->length, sizeof kept->text);
    if (length == 0)
        return QByteArray();
    return "Qt's last message: '" + QByteArray(kept->text, static_cast<int>(length)) + "'";
}
