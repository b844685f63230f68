#include "extract/notify-adapter.h"

Notify_Adapter *Notify_Adapter::getInstance()
{
    // A function-local static: its construction is thread-safe, and it lives until process exit so that
    // queued signals never refer to a destroyed sender.
    static Notify_Adapter instance;
    return &instance;
}

void Notify_Adapter::NotifyProgress(int total, int current)
{
    emit sigUpdateProgress(total, current);
}

void Notify_Adapter::NotifyDialogText(const QString &text)
{
    emit sigUpdateDialogText(text);
}
