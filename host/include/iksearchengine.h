/*
 * Abstract boundary between the host and a search engine: requests go in as virtual calls,
 * outcomes come back as Qt signals. Apart from the two bool queries every operation returns void,
 * so counts, hits and the results of sorting, filtering or setting a hotkey can reach the host
 * only through the signals.
 */
#pragma once

#include <QObject>
#include <QString>
#include <QVector>

#include "ksearchresult.h"
#include "orxlite_export.h"

// The host's search interface. The host calls the twenty operations through this
// declaration, so their order is part of the host's binary contract.
class ORXLITE_EXPORT IKSearchEngine : public QObject
{
    Q_OBJECT
public:
    explicit IKSearchEngine(QObject* parent = nullptr);
    ~IKSearchEngine() override;

    // Virtual calls are made by table position: inserting, removing or moving an operation here
    // shifts the later ones, and an already built host would then call the wrong one.
    virtual void initial(bool allowElevation) = 0;
    virtual bool isInitialized() = 0;
    virtual bool hasDBCache() = 0;
    virtual void clearAll() = 0;
    virtual void searchAll(const QString& keyword) = 0;
    virtual void searchDetailDictionary(const QString& keyword) = 0;
    virtual void searchLocalFile(const QString& keyword) = 0;
    virtual void getDirsCount() = 0;
    virtual void getDirResult(int index) = 0;
    virtual void getFilesCount() = 0;
    virtual void getFileResult(int index) = 0;
    virtual void getDirResults(int index, int range) = 0;
    virtual void getFileResults(int index, int range) = 0;
    virtual void sortByFileName() = 0;
    virtual void sortByFileSize() = 0;
    virtual void sortByFileDate() = 0;
    virtual void setFilterByPath(const QString& name) = 0;
    virtual void setFilterType(const QString& name, bool bSearch) = 0;
    virtual void setHotkey(const QString& keySequence, const QString& cmdline) = 0;
    virtual void quitServer() = 0;

signals:
    // Signals are not virtual, so they take no place in that table.
    void initialized();
    void initializedError();
    void searchDataChanged();
    void connected();
    void disconnected();
    void sigSortByFileNameFinished(bool result);
    void sigSortByFileDateFinished(bool result);
    void sigSortByFileSizeFinished(bool result);
    void sigSetHotkeyFinished(bool result);
    void sigSetFilterByPathFinished(bool result);
    void sigDirsCount(int count);
    void sigDirResult(const KSearchResult& result);
    void sigFilesCount(int count);
    void sigFileResult(const KSearchResult& result);
    // A queued connection copies the vector, which needs its type known to Qt's meta-object
    // system.
    void sigDirResults(const QVector<KSearchResult>& entryVec);
    void sigFileResults(const QVector<KSearchResult>& entryVec);
};
