/*
 * Tests the process-wide notifier singleton. It checks that getInstance keeps returning one
 * parentless object whose meta-object adds exactly two signals, and that calling both notifiers
 * with no listener is harmless. It also checks that emissions from a worker thread reach a
 * receiver on the test thread only once its event loop runs, in emission order.
 */
#include "extract/notify-adapter.h"

#include <QMetaMethod>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

class TestNotifyAdapter : public QObject
{
    Q_OBJECT
private slots:
    void oneAdapterWithTwoSignals();
    void workerEmissionsArriveInOrderOnReceiverThread();
};

void TestNotifyAdapter::oneAdapterWithTwoSignals()
{
    Notify_Adapter *adapter = Notify_Adapter::getInstance();
    QVERIFY(adapter);
    QCOMPARE(Notify_Adapter::getInstance(), adapter);
    QVERIFY(adapter->parent() == nullptr);

    // The launcher connects by these signatures; nothing else may sit in the meta-object.
    const QMetaObject *meta = adapter->metaObject();
    QCOMPARE(meta->className(), "Notify_Adapter");
    // Subtracting methodOffset leaves only the methods Notify_Adapter declares itself, so 2 rules
    // out any extra signal or slot.
    QCOMPARE(meta->methodCount() - meta->methodOffset(), 2);
    QCOMPARE(meta->method(meta->methodOffset()).methodSignature(), QByteArray("sigUpdateProgress(int,int)"));
    QCOMPARE(
        meta->method(meta->methodOffset() + 1).methodSignature(), QByteArray("sigUpdateDialogText(QString)"));

    // Nobody listening: the emissions simply go nowhere.
    adapter->NotifyProgress(5, 1);
    adapter->NotifyDialogText(QStringLiteral("unheard"));
}

void TestNotifyAdapter::workerEmissionsArriveInOrderOnReceiverThread()
{
    Notify_Adapter *adapter = Notify_Adapter::getInstance();
    QObject receiver;
    QList<QPair<int, int>> progress;
    QStringList texts;
    QList<QThread *> threads;
    // The receiver lives on the test thread while the emitter will be the worker, so these
    // automatic connections are queued.
    connect(adapter, &Notify_Adapter::sigUpdateProgress, &receiver, [&](int total, int current) {
        progress.append({ total, current });
        threads.append(QThread::currentThread());
    });
    connect(adapter, &Notify_Adapter::sigUpdateDialogText, &receiver, [&](const QString &text) {
        texts.append(text);
        threads.append(QThread::currentThread());
    });
    // QSignalSpy connects directly, so it counts in the emitting thread and holds 3 as soon as the
    // worker has joined, before any queued slot runs.
    QSignalSpy progressSpy(adapter, &Notify_Adapter::sigUpdateProgress);

    QThread *worker = QThread::create([adapter] {
        adapter->NotifyDialogText(QStringLiteral("preparing"));
        for (int n = 1; n <= 3; ++n)
            adapter->NotifyProgress(3, n);
    });
    worker->start();
    QVERIFY(worker->wait(10000));
    delete worker;

    // Queued: nothing has run on this thread before its event loop turns.
    QVERIFY(progress.isEmpty());
    QCOMPARE(progressSpy.count(), 3);
    // QTRY_COMPARE spins the event loop until the queued calls are delivered or its default
    // timeout passes.
    QTRY_COMPARE(progress.size(), 3);
    QCOMPARE(progress, (QList<QPair<int, int>> { { 3, 1 }, { 3, 2 }, { 3, 3 } }));
    QCOMPARE(texts, QStringList { QStringLiteral("preparing") });
    // Both slots record their thread, so after the four deliveries every entry must be the test
    // thread.
    for (QThread *thread : std::as_const(threads))
        QCOMPARE(thread, QThread::currentThread());
}

QTEST_GUILESS_MAIN(TestNotifyAdapter)
#include "tst_notify_adapter.moc"
