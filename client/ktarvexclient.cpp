/*
 * Forwards the public client calls to the KTarvexClientPrivate object d, which does the work and
 * holds the state. Nothing is checked or changed on the way, so argument rules belong in the
 * private class. hasDBCache is defined with the server launcher instead, because its answer is
 * process-wide and needs no d.
 */
#include "ktarvexclient.h"

#include <utility>

#include "ktarvexclientprivate.h"

// The base is constructed before d, so this can already serve as the QObject parent of the private
// object.
KTarvexClient::KTarvexClient(QObject* parent) : QObject(parent), d(new KTarvexClientPrivate(this))
{
}

// The private object is a QObject child and goes with the base.
KTarvexClient::~KTarvexClient() = default;

void KTarvexClient::initial(bool allowElevation)
{
    d->init(allowElevation);
}

bool KTarvexClient::isInitialized() const
{
    // Reads the private object's flag directly, so asking neither starts nor waits for anything.
    return d->m_initialized;
}

void KTarvexClient::clearAll()
{
    d->clearAll();
}

void KTarvexClient::searchAll(const QString& keyword)
{
    d->searchAll(keyword);
}

void KTarvexClient::searchDetailDictionary(const QString& keyword)
{
    d->searchDetailDictionary(keyword);
}

void KTarvexClient::searchLocalFile(const QString& keyword)
{
    d->searchLocalFile(keyword);
}

void KTarvexClient::getDirsCount(CountCallback callback)
{
    // The callback arrives by value and is moved on, which spares a second copy of whatever it
    // captured; the other result requests do the same.
    d->getDirsCount(std::move(callback));
}

void KTarvexClient::getDirResult(int index, ResultCallback callback)
{
    d->getDirResult(index, std::move(callback));
}

void KTarvexClient::getDirResults(int index, int range, ResultsCallback callback)
{
    d->getDirResults(index, range, std::move(callback));
}

void KTarvexClient::getFilesCount(CountCallback callback)
{
    d->getFilesCount(std::move(callback));
}

void KTarvexClient::getFileResult(int index, ResultCallback callback)
{
    d->getFileResult(index, std::move(callback));
}

void KTarvexClient::getFileResults(int index, int range, ResultsCallback callback)
{
    d->getFileResults(index, range, std::move(callback));
}

void KTarvexClient::sortByFileName()
{
    d->sortByFileName();
}

void KTarvexClient::sortByFileSize()
{
    d->sortByFileSize();
}

void KTarvexClient::sortByFileDate()
{
    d->sortByFileDate();
}

void KTarvexClient::setFilterByPath(const QString& name)
{
    d->setFilterByPath(name);
}

void KTarvexClient::setFilterType(const QString& name, bool bSearch)
{
    d->setFilterType(name, bSearch);
}

void KTarvexClient::setHotkey(const QString& keySequence, const QString& cmdline)
{
    d->setHotkey(keySequence, cmdline);
}

void KTarvexClient::quitServer()
{
    d->quitServer();
}
