/*
 * Offers the host a QObject of search requests whose answers come back two ways: counts and
 * entries through the callback passed in, the rest as signals raised by the object behind d. In
 * that object a request made before its stub exists is dropped and its callback not called, so
 * initial has to come first.
 */
#pragma once

#include <QObject>
#include <QString>

#include "ktarvexcallbacks.h"

class KTarvexClientPrivate;

// The face of the client core that the engine calls and whose signals it relays.
class KTarvexClient : public QObject
{
    Q_OBJECT
public:
    explicit KTarvexClient(QObject* parent);
    ~KTarvexClient() override;

    void initial(bool allowElevation);
    bool isInitialized() const;
    bool hasDBCache();

    void clearAll();
    void searchAll(const QString& keyword);
    void searchDetailDictionary(const QString& keyword);
    void searchLocalFile(const QString& keyword);
    // If sending throws, the callback runs before the request returns, with 0 here, a default
    // KSearchResult or an empty list.
    void getDirsCount(CountCallback callback);
    void getDirResult(int index, ResultCallback callback);
    void getDirResults(int index, int range, ResultsCallback callback);
    void getFilesCount(CountCallback callback);
    void getFileResult(int index, ResultCallback callback);
    void getFileResults(int index, int range, ResultsCallback callback);
    void sortByFileName();
    void sortByFileSize();
    void sortByFileDate();
    void setFilterByPath(const QString& name);
    void setFilterType(const QString& name, bool bSearch);
    void setHotkey(const QString& keySequence, const QString& cmdline);
    void quitServer();

signals:
    void connected();
    void disconnected();
    void searchDataChanged();
    // Raised by a true reply to the initial request or by the server's own later call.
    void searchInitialized();
    void searchInitializedError();
    void sortByFileNameFinished(bool result);
    void sortByFileDateFinished(bool result);
    void sortByFileSizeFinished(bool result);
    void recentFileDataChanged();
    void recentFileDataInitialized();
    void filterChanged();
    void setHotkeyFinished(bool result);
    void setFilterByPathFinished(bool result);

private:
    friend class KTarvexClientPrivate;
    KTarvexClientPrivate* d;
};
