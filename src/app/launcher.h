#pragma once

#include <QObject>
#include <QString>
#include <QThread>

#include <functional>

class Service;
class ProcessingProgressDialog;

// Runs the worker's event loop and nothing else.
class HandlerThread : public QThread
{
    Q_OBJECT
public:
    HandlerThread();

protected:
    void run() override;
};

class Worker : public QObject
{
    Q_OBJECT
public:
    Worker();
    // Runs the given service instead of a LinuxService; takes ownership. For tests.
    explicit Worker(Service *service);
    ~Worker() override;

    HandlerThread *thread = nullptr;
    Service *service = nullptr;
    // False when this launcher could not make sure that it is the only one: the copy is not touched.
    bool mayInstall = true;
    // Called on the worker thread once the run's last work, the freeing of old copies after
    // sigServiceDone, is over. Unset: nothing.
    std::function<void()> workFinished;

signals:
    void sigServiceDone();
    void sigShowMsg();
    void sigUpdateProgress(int, int);
    void sigSetLabelText(QString);

private slots:
    void HandleServicce();
};

class Launcher : public QObject
{
    Q_OBJECT
public:
    Launcher();
    // Uses the given worker instead of creating one; takes ownership. For tests.
    explicit Launcher(Worker *worker);
    ~Launcher() override;

    void startWorkerThread();
    void launch();
    // The progress window, made on first use: a run with nothing to install never builds it.
    ProcessingProgressDialog *dialog();

    Worker *worker = nullptr;
    ProcessingProgressDialog *progressDialog = nullptr;

signals:
    void sigStart();

private slots:
    void LaunchDone();
    void UpdateProgress(int total, int steps);
    void SetLabelText(QString text);
    void ShowMsgBox();

private:
    void setUp();
};
