/*
 * Declares the object that brings the client from no server to an initialized connection and
 * carries its requests. Progress is kept in three flags and one try counter, moved by timer slots,
 * by the nested handler when the channel changes state, and by the server's calls. Requests use
 * the stub, which exists only once initCobClient has run.
 */
#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "kchannelnotifyhandler.h"
#include "ktarvexcallbacks.h"

class KIPCClientChannel;
class KTarvexClient;

namespace pellum {
namespace tarvex {
class ktarvexservicesCobClient;
}  // namespace tarvex
}  // namespace pellum

// Holds the connection objects and the state of the client core; its slots are reached by
// name from timers and from the callback handler, so their names and order are fixed.
class KTarvexClientPrivate : public QObject
{
    Q_OBJECT
public:
    class Handler : public KChannelNotifyHandler
    {
    public:
        explicit Handler(KTarvexClientPrivate* d);
        ~Handler() override;
        void onConnected() override;
        void onDisconnected() override;

    private:
        // Not owned; the handler writes the owner's flags through it, so no notification may
        // arrive after the owner is gone.
        KTarvexClientPrivate* m_d;
    };

    explicit KTarvexClientPrivate(KTarvexClient* q);
    ~KTarvexClientPrivate() override;

    void clearAll();
    void searchAll(const QString& keyword);
    void searchDetailDictionary(const QString& keyword);
    void searchLocalFile(const QString& keyword);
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

    void init(bool allowElevation);
    void initCobClient();
    void tryConnectServer();
    void connectSucceeded();
    void requestInitial();
    // A false result ends init through failInitialization, before any channel is made.
    bool startServer(bool allowElevation);

public slots:
    void onSearchDataChanged();
    void onInitialized();

protected slots:
    void onTryConnectServer();
    void onQueryServerRunning();
    void onServerRunning();
    void onSortByFileNameFinished(bool result);
    void onSortByFileSizeFinished(bool result);
    void onSortByFileDateFinished(bool result);
    void onSetHotkeyFinished(bool result);
    void onSetFilterByPathFinished(bool result);

private:
    void failInitialization();

    friend class KTarvexClient;
    friend class KTarvexClientPrivateTestAccess;  // tests install stubs and read the flags

    std::shared_ptr<KIPCClientChannel> m_channel;
    std::shared_ptr<Handler> m_handler;
    // Made once and kept over a disconnect, so a later init reuses it together with its channel.
    std::shared_ptr<pellum::tarvex::ktarvexservicesCobClient> m_cobClient;
    KTarvexClient* q;
    // While this or m_initialized is set, init returns without doing anything.
    bool m_initializing;
    bool m_initialized;
    // Lets only the first of the poll and the channel's notification send the initial request; a
    // disconnect clears it.
    bool m_connected;
    // Shared by two polls that run one after the other, the wait for the server and the
    // connecting, and set to 0 before each.
    int m_connectTries;
};
