#pragma once

#include <QObject>
#include <QString>

// Turns the extractor's progress calls into signals that reach the window on the GUI thread.
class Notify_Adapter : public QObject
{
    Q_OBJECT
public:
    // The one adapter of the process, created on the first call.
    static Notify_Adapter *getInstance();

    void NotifyProgress(int total, int current);
    void NotifyDialogText(const QString &text);

signals:
    void sigUpdateProgress(int total, int current);
    void sigUpdateDialogText(QString);

private:
    Notify_Adapter() = default;
};
