// The service unpacks the staged package archive into a user's application folder on a worker thread,
// and the progress reaches a receiver on the GUI thread, in order.

#include "extract/extractor.h"
#include "extract/notify-adapter.h"
#include "platform/uipathmanager.h"
#include "service/linux/linux-service.h"
#include "support/ui-string.h"

#include "common/tree.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

class TestExtractPackage : public QObject
{
    Q_OBJECT
private slots:
    void unpacksIntoUserCopyWithProgress();
    void withoutLibraryFailsCleanly();
    void withoutLibraryChild();
};

void TestExtractPackage::unpacksIntoUserCopyWithProgress()
{
    const QString stage = qEnvironmentVariable("TARNWELL_STAGE_DIR");
    if (stage.isEmpty() || !QFileInfo::exists(stage + "/package/nimbarro.vpk"))
        QSKIP("the staged installation is not built");
    QTemporaryDir home;
    QVERIFY(home.isValid());
    qputenv("HOME", QFile::encodeName(home.path()));
    fillUiStrings();
    const QString app = home.filePath(".Tarnwell/Tarnwell.app");
    UIPathManager::getInstance()->setPath(QStringLiteral("root_resource_path"), stage);
    UIPathManager::getInstance()->setPath(QStringLiteral("user_tarnwell_app_path"), app);

    // As in the launcher: the adapter is made and connected on the GUI thread.
    Notify_Adapter *adapter = Notify_Adapter::getInstance();
    QObject window;
    QList<QPair<int, int>> progress;
    QStringList labels;
    bool allOnGuiThread = true;
    connect(adapter, &Notify_Adapter::sigUpdateProgress, &window, [&](int total, int current) {
        progress.append({ total, current });
        allOnGuiThread = allOnGuiThread && QThread::currentThread() == window.thread();
    });
    connect(adapter, &Notify_Adapter::sigUpdateDialogText, &window, [&](const QString &text) {
        labels.append(text);
        allOnGuiThread = allOnGuiThread && QThread::currentThread() == window.thread();
    });

    int result = 1;
    QThread *worker = QThread::create([&result] {
        LinuxService service;
        result = service.ExtractPackage();
    });
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 60000);
    delete worker;
    QCOMPARE(result, 0);

    const QStringList tree = treeNames(stage + "/package/nimbarro");
    QCOMPARE(treeNames(app), tree);
    QTRY_COMPARE(progress.size(), tree.size());
    for (int n = 0; n < progress.size(); ++n)
        QCOMPARE(progress.at(n), qMakePair(int(tree.size()), n + 1));
    QCOMPARE(labels, QStringList { QStringLiteral("Tarnwell Client is initializing...") });
    QVERIFY(allOnGuiThread);
    QVERIFY(QFileInfo(app + "/package/start-stop").isExecutable());
}

// libarchive is loaded only when an extraction starts. Where it cannot be loaded, the extraction
// fails like any other instead of calling through a missing function. The library is hidden from a
// child process by an unloadable file of its name ahead on the search path.
void TestExtractPackage::withoutLibraryFailsCleanly()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile bogus(dir.path() + "/libarchive.so.13");
    QVERIFY(bogus.open(QIODevice::WriteOnly));
    bogus.write("not a shared object\n");
    bogus.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LD_LIBRARY_PATH", dir.path());
    env.insert("TARNWELL_TEST_CHILD", "1");
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), { "withoutLibraryChild" });
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
}

void TestExtractPackage::withoutLibraryChild()
{
    if (qEnvironmentVariableIsEmpty("TARNWELL_TEST_CHILD"))
        QSKIP("runs as the child of withoutLibraryFailsCleanly");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Extractor extractor;
    extractor.SetArchivePath(
        qEnvironmentVariable("TARNWELL_STAGE_DIR").toStdString() + "/package/nimbarro.vpk");
    extractor.SetDestination(dir.path().toStdString() + "/app");
    QCOMPARE(extractor.CountEntries(), -1);
    QCOMPARE(extractor.Extract(), -1);
    QVERIFY(!QFileInfo::exists(dir.path() + "/app/INFO"));
}

QTEST_GUILESS_MAIN(TestExtractPackage)
#include "tst_extract_package.moc"
