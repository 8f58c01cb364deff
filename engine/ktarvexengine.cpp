/*
 * Adapts KTarvexClient to the search interface the host loads, mostly by forwarding. Commands go
 * straight to the client, and the client's own signals are chained to the engine's signals in the
 * constructor. Counts and entries take a longer path: the client calls a lambda, postToSlot queues
 * the value to the engine, and a private slot emits it as a signal. The two C functions at the end
 * create and destroy the engine for the host.
 */
#include "ktarvexengine.h"

#include <QMetaObject>
#include <QMetaType>

#include "ktarvexclient.h"
#include "kxloggerlite.h"

namespace {

const std::wstring kTag = L"KTarvexEngine";

// Results may arrive on the channel's thread: always go through the engine's event loop, so the
// host's signal runs on the engine's thread and never inside the caller's completion.
template <typename Slot, typename T>
void postToSlot(KTarvexEngine* engine, Slot slot, const T& value)
{
    // The lambda holds its own copy of value, because the reference may be gone by the time the
    // event loop runs it. The engine is also the context object, so Qt drops calls still pending
    // when it is destroyed.
    QMetaObject::invokeMethod(
        engine, [engine, slot, value] { (engine->*slot)(value); }, Qt::QueuedConnection);
}

}  // namespace

KTarvexEngine::KTarvexEngine(QObject* parent, bool /*flag*/)
    : IKSearchEngine(parent), m_client(new KTarvexClient(this))
{
    KxLoggerLite::writeInfo(kTag, L"KTarvexEngine");

    // Signals are chained by name, with no slot between, and some names change on the way:
    // searchInitialized becomes initialized, and the sort, hotkey and path filter signals gain a
    // sig prefix. SIGNAL strings are matched at run time, so a misspelt one compiles and only
    // gives a warning when connect runs.
    connect(m_client, SIGNAL(searchInitialized()), this, SIGNAL(initialized()));
    connect(m_client, SIGNAL(searchInitializedError()), this, SIGNAL(initializedError()));
    connect(m_client, SIGNAL(searchDataChanged()), this, SIGNAL(searchDataChanged()));
    connect(m_client, SIGNAL(connected()), this, SIGNAL(connected()));
    connect(m_client, SIGNAL(disconnected()), this, SIGNAL(disconnected()));
    connect(m_client, SIGNAL(sortByFileNameFinished(bool)), this,
            SIGNAL(sigSortByFileNameFinished(bool)));
    connect(m_client, SIGNAL(sortByFileDateFinished(bool)), this,
            SIGNAL(sigSortByFileDateFinished(bool)));
    connect(m_client, SIGNAL(sortByFileSizeFinished(bool)), this,
            SIGNAL(sigSortByFileSizeFinished(bool)));
    connect(m_client, SIGNAL(setHotkeyFinished(bool)), this, SIGNAL(sigSetHotkeyFinished(bool)));
    connect(m_client, SIGNAL(setFilterByPathFinished(bool)), this,
            SIGNAL(sigSetFilterByPathFinished(bool)));

    // Lets the host receive the result signals over queued connections, for which Qt must know how
    // to copy the argument types by name. postToSlot does not depend on this, as its lambda
    // carries the value, nor do the connections above, which pass a bool or nothing.
    qRegisterMetaType<KSearchResult>("KSearchResult");
    qRegisterMetaType<QVector<KSearchResult>>("QVector<KSearchResult>");
}

KTarvexEngine::~KTarvexEngine()
{
    KxLoggerLite::writeInfo(kTag, L"~KTarvexEngine");
}

void KTarvexEngine::initial(bool allowElevation)
{
    m_client->initial(allowElevation);
}

bool KTarvexEngine::isInitialized()
{
    // Answered by return value, unlike the counts and results, which come back as signals.
    return m_client->isInitialized();
}

bool KTarvexEngine::hasDBCache()
{
    return m_client->hasDBCache();
}

void KTarvexEngine::clearAll()
{
    m_client->clearAll();
}

void KTarvexEngine::searchAll(const QString& keyword)
{
    m_client->searchAll(keyword);
}

void KTarvexEngine::searchDetailDictionary(const QString& keyword)
{
    m_client->searchDetailDictionary(keyword);
}

void KTarvexEngine::searchLocalFile(const QString& keyword)
{
    m_client->searchLocalFile(keyword);
}

void KTarvexEngine::getDirsCount()
{
    // For a count of 3, the client calls the lambda with 3, a call holding 3 is queued, and
    // onGetDirsCountImpl(3) emits sigDirsCount(3). The lambda captures this, so the engine must
    // still be alive when the client calls it.
    m_client->getDirsCount(
        [this](int count) { postToSlot(this, &KTarvexEngine::onGetDirsCountImpl, count); });
}

void KTarvexEngine::getDirResult(int index)
{
    m_client->getDirResult(index, [this](const KSearchResult& result) {
        postToSlot(this, &KTarvexEngine::onGetDirResultImpl, result);
    });
}

void KTarvexEngine::getFilesCount()
{
    m_client->getFilesCount(
        [this](int count) { postToSlot(this, &KTarvexEngine::onGetFilesCountImpl, count); });
}

void KTarvexEngine::getFileResult(int index)
{
    m_client->getFileResult(index, [this](const KSearchResult& result) {
        postToSlot(this, &KTarvexEngine::onGetFileResultImpl, result);
    });
}

void KTarvexEngine::getDirResults(int index, int range)
{
    // index and range are passed on unchecked by this layer. The signal that follows carries only
    // the entries, so a host with several requests open has to remember what it asked for.
    m_client->getDirResults(index, range, [this](const QVector<KSearchResult>& entryVec) {
        postToSlot(this, &KTarvexEngine::onGetDirResultsImpl, entryVec);
    });
}

void KTarvexEngine::getFileResults(int index, int range)
{
    m_client->getFileResults(index, range, [this](const QVector<KSearchResult>& entryVec) {
        postToSlot(this, &KTarvexEngine::onGetFileResultsImpl, entryVec);
    });
}

void KTarvexEngine::sortByFileName()
{
    m_client->sortByFileName();
}

void KTarvexEngine::sortByFileSize()
{
    m_client->sortByFileSize();
}

void KTarvexEngine::sortByFileDate()
{
    m_client->sortByFileDate();
}

void KTarvexEngine::setFilterByPath(const QString& name)
{
    m_client->setFilterByPath(name);
}

void KTarvexEngine::setFilterType(const QString& name, bool bSearch)
{
    m_client->setFilterType(name, bSearch);
}

void KTarvexEngine::setHotkey(const QString& keySequence, const QString& cmdline)
{
    m_client->setHotkey(keySequence, cmdline);
}

void KTarvexEngine::quitServer()
{
    m_client->quitServer();
}

void KTarvexEngine::onGetDirsCountImpl(int count)
{
    // Runs from the event loop on the engine's thread, so a directly connected host handler may
    // call back into the engine without being inside the client's completion.
    emit sigDirsCount(count);
}

void KTarvexEngine::onGetDirResultImpl(const KSearchResult& result)
{
    emit sigDirResult(result);
}

void KTarvexEngine::onGetFilesCountImpl(int count)
{
    emit sigFilesCount(count);
}

void KTarvexEngine::onGetFileResultImpl(const KSearchResult& result)
{
    emit sigFileResult(result);
}

void KTarvexEngine::onGetDirResultsImpl(const QVector<KSearchResult>& entryVec)
{
    emit sigDirResults(entryVec);
}

void KTarvexEngine::onGetFileResultsImpl(const QVector<KSearchResult>& entryVec)
{
    emit sigFileResults(entryVec);
}

extern "C" {

// C linkage keeps the name unmangled, so a host can look it up in the loaded library by its plain
// name.
IKSearchEngine* CreateKTarvexHelper(QObject* parent, bool flag)
{
    return new KTarvexEngine(parent, flag);
}

void DestroyKTarvexHelper(IKSearchEngine* engine)
{
    // Deleting through the interface reaches ~KTarvexEngine because the base destructor is
    // virtual, and a null engine does nothing. As with other QObjects, call this on the engine's
    // thread, where no event for it can be in delivery.
    delete engine;
}

}  // extern "C"
