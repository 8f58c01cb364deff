/*
 * Declares the engine behind the host's search interface and the C entry points that make and
 * delete it. Requests for counts and entries return nothing; their values pass through the private
 * slots and leave as signals, so the host should connect before it asks.
 */
#pragma once

#include <QObject>
#include <QString>
#include <QVector>

#include "iksearchengine.h"
#include "ksearchresult.h"

// Keeps the marked symbols visible to the host even if the library is built with hidden visibility
// by default.
#define KTARVEX_EXPORT __attribute__((visibility("default")))

class KTarvexClient;

// The plug-in's implementation of the host's search interface.
class KTARVEX_EXPORT KTarvexEngine : public IKSearchEngine
{
    Q_OBJECT
public:
    KTarvexEngine(QObject* parent, bool flag);
    ~KTarvexEngine() override;

    void initial(bool allowElevation) override;
    bool isInitialized() override;
    bool hasDBCache() override;
    void clearAll() override;
    void searchAll(const QString& keyword) override;
    void searchDetailDictionary(const QString& keyword) override;
    void searchLocalFile(const QString& keyword) override;
    void getDirsCount() override;
    void getDirResult(int index) override;
    void getFilesCount() override;
    void getFileResult(int index) override;
    void getDirResults(int index, int range) override;
    void getFileResults(int index, int range) override;
    void sortByFileName() override;
    void sortByFileSize() override;
    void sortByFileDate() override;
    void setFilterByPath(const QString& name) override;
    void setFilterType(const QString& name, bool bSearch) override;
    void setHotkey(const QString& keySequence, const QString& cmdline) override;
    void quitServer() override;

private slots:
    // Private, yet postToSlot can call them: their addresses are taken inside member functions,
    // and a call through a member pointer is not access-checked.
    void onGetDirsCountImpl(int count);
    void onGetDirResultImpl(const KSearchResult& result);
    void onGetFilesCountImpl(int count);
    void onGetFileResultImpl(const KSearchResult& result);
    void onGetDirResultsImpl(const QVector<KSearchResult>& entryVec);
    void onGetFileResultsImpl(const QVector<KSearchResult>& entryVec);

private:
    // Set once in the constructor and used by every forwarding method without a null check.
    KTarvexClient* m_client;
};

extern "C" {
KTARVEX_EXPORT IKSearchEngine* CreateKTarvexHelper(QObject* parent, bool flag);
KTARVEX_EXPORT void DestroyKTarvexHelper(IKSearchEngine* engine);
}
