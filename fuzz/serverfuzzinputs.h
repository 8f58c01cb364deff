#pragma once

// What the server's fuzz targets do with one input; the normal test run replays kept inputs
// through the same functions.

#include <thrift/TApplicationException.h>
#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/transport/TBufferTransports.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "index/kindex.h"
#include "index/kquery.h"
#include "ktarvexprotocol.h"
#include "ktarvexservices.h"
#include "kthreadpool.h"
#include "service/kservicehandler.h"
#include "service/ksession.h"
#include "service/ksessionnotifier.h"

namespace serverfuzz {

using namespace ktarvex::server;

// A small tree with a local and a network root, mixed case, non-ASCII names and a nested folder:
//   /fz/{docs/{Report 2024.pdf, notes.TXT, deep/ünïcode Straße.md}, photo.JPG, song.mp3}
//   //net/share/{report.docx}
inline std::shared_ptr<const KIndexView> smallIndex()
{
    const uint8_t dir = kEntryDir, local = kEntryLocal, root = kEntryRoot;
    KRawEntries raw;
    raw.add("/fz", KRawEntries::kNoParent, 0, 0, dir | local | root, 1);
    raw.add("docs", 0, 0, 900, dir | local, 2);
    raw.add("Report 2024.pdf", 1, 300, 1003, local, 3);
    raw.add("notes.TXT", 1, 100, 1001, local, 4);
    raw.add("deep", 1, 0, 901, dir | local, 5);
    raw.add(u8"ünïcode Straße.md", 4, 7, 1006, local, 6);
    raw.add("photo.JPG", 0, 200, 1002, local, 7);
    raw.add("song.mp3", 0, 400, 1004, local, 8);
    raw.add("//net/share", KRawEntries::kNoParent, 0, 0, dir | root, 9);
    raw.add("report.docx", 8, 50, 1005, 0, 10);
    return KIndexView::build(std::move(raw));
}

// A server without an endpoint or a walker: the small index, ready or not yet.
class FuzzHost : public KSessionHost
{
public:
    FuzzHost() : m_view(smallIndex()) {}
    std::shared_ptr<const KIndexView> currentView() const override
    {
        return ready ? m_view : nullptr;
    }
    bool isIndexReady() const override { return ready; }
    KThreadPool& searchPool() override { return m_pool; }
    QObject* mainContext() override { return &m_context; }
    bool storeHotkey(const std::string&, const std::string&) override { return false; }
    void requestQuit() override {}
    void dropSession(KSession&) override { dropped = true; }
    KPageTurns& pageTurns() override { return *m_pageTurns; }
    KHitsCache& hitsCache() override { return m_hitsCache; }

    bool ready = true;
    bool dropped = false;

private:
    std::shared_ptr<const KIndexView> m_view;
    KThreadPool m_pool{2};
    QObject m_context;
    std::shared_ptr<KPageTurns> m_pageTurns = std::make_shared<KPageTurns>(&m_context);
    KHitsCache m_hitsCache;
};

class SilentNotifier : public KSessionNotifier
{
public:
    void initialized() override {}
    void searchDataChanged() override {}
    void sortFinished(SortKey, bool) override {}
    void filterByPathFinished(bool) override {}
    void hotkeyFinished(bool) override {}
};

// Runs the session's searches and their completions until it has nothing left to do.
inline void settle(FuzzHost& host, const KSession& session)
{
    QDeadlineTimer deadline(10000);
    while (session.isBusy() && !host.dropped) {
        host.searchPool().waitForDone();
        QCoreApplication::sendPostedEvents();
        if (deadline.hasExpired()) {
            // A session that never finishes its work is a hang: a finding.
            std::abort();
        }
    }
}

// The input is the stream of calls one host sends, in the compact protocol, fed to the
// processor over the server's own handler and a fresh session. The first byte chooses whether
// the index is ready from the start or becomes ready after the calls. Returns whether every
// call in the input was read and processed.
inline bool feedCalls(const uint8_t* data, size_t size)
{
    using apache::thrift::transport::TMemoryBuffer;
    static FuzzHost* host = new FuzzHost;  // never destroyed: the pool's threads outlive main
    if (size == 0) {
        return false;
    }
    host->ready = (data[0] & 1) == 0;
    host->dropped = false;
    auto session = std::make_shared<KSession>(*host, std::make_shared<SilentNotifier>());
    apache::thrift::async::TAsyncProtocolProcessor processor(
        std::make_shared<pellum::tarvex::ktarvexservicesAsyncProcessor>(
            std::make_shared<KServiceHandler>(session)),
        ktarvexProtocolFactory());
    auto in = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data + 1), uint32_t(size - 1),
                                              TMemoryBuffer::COPY);
    int calls = 0;
    bool thrown = false;
    // A call that waits for a search completes later; only one that failed ends the stream.
    auto failed = std::make_shared<bool>(false);
    auto answers = std::make_shared<std::vector<int>>();
    while (!*failed && in->available_read() > 0 && !host->dropped) {
        answers->push_back(0);
        try {
            processor.process(
                [failed, answers, calls](bool ok) {
                    *failed = *failed || !ok;
                    ++(*answers)[size_t(calls)];
                },
                in, std::make_shared<TMemoryBuffer>());
        } catch (const apache::thrift::TException&) {
            answers->pop_back();
            thrown = true;
            break;
        }
        ++calls;
        // Now and then the search before the next calls finishes first.
        if (calls % 4 == 0) {
            settle(*host, *session);
        }
    }
    settle(*host, *session);
    if (!host->ready) {
        host->ready = true;
        session->indexReady();
        settle(*host, *session);
    }
    // Every call is answered, once, unless the host was dropped for holding too many.
    for (int n : *answers) {
        if (n > 1 || (n == 0 && !host->dropped)) {
            std::abort();
        }
    }
    return !thrown && !*failed && in->available_read() == 0;
}

// The input is a query, matched in every mode against the small index; the hits must be real
// entries of the right kind, never a root, and every order of them a permutation.
inline void feedQuery(const uint8_t* data, size_t size)
{
    static const auto view = smallIndex();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const KQuery query = KQuery::parse(text);
    for (const auto& term : query.terms()) {
        if (term.alternatives.empty()) {
            std::abort();
        }
    }
    for (SearchMode mode : {SearchMode::All, SearchMode::FullPath, SearchMode::LocalFiles}) {
        const KHits hits = view->search(query, mode);
        if (query.isEmpty() && (!hits.dirs.empty() || !hits.files.empty())) {
            std::abort();
        }
        if (mode == SearchMode::LocalFiles) {
            if (!hits.dirs.empty()) {
                std::abort();
            }
            for (uint32_t id : hits.files) {
                if (!view->isLocal(id)) {
                    std::abort();
                }
            }
        }
        for (const auto* list : {&hits.dirs, &hits.files}) {
            const bool dirs = list == &hits.dirs;
            for (uint32_t id : *list) {
                if (id >= view->count() || view->isRoot(id) || view->isDir(id) != dirs) {
                    std::abort();
                }
            }
            for (SortKey key : {SortKey::Name, SortKey::Size, SortKey::Date}) {
                std::vector<uint32_t> order = view->sorted(*list, key, size % 2 == 1);
                std::sort(order.begin(), order.end());
                std::vector<uint32_t> ids = *list;
                std::sort(ids.begin(), ids.end());
                if (order != ids) {
                    std::abort();
                }
            }
            std::vector<uint32_t> ranked = view->byRelevance(*list, query);
            std::sort(ranked.begin(), ranked.end());
            if (ranked != *list) {
                std::abort();
            }
        }
    }
    foldName(text);
}

}  // namespace serverfuzz
