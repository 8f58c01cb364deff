#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ktarvexservices_types.h"
#include "service/kserver.h"
#include "service/ksession.h"
#include "service/ksessionnotifier.h"
#include "testsupport.h"

namespace servicetest {

using ktarvex::server::HitList;
using ktarvex::server::KSession;
using ktarvex::server::SearchMode;
using ktarvex::server::SortKey;
using Entry = pellum::tarvex::KTarvexIPCSearchEntry;

// Notifications as the host would see them, e.g. "sortByFileSizeFinished(true)".
class RecordingNotifier : public ktarvex::server::KSessionNotifier
{
public:
    void initialized() override { events.push_back("initialized"); }
    void searchDataChanged() override { events.push_back("searchDataChanged"); }
    void sortFinished(SortKey key, bool result) override;
    void filterByPathFinished(bool result) override;
    void hotkeyFinished(bool result) override;
    int count(const std::string& event) const;

    std::vector<std::string> events;
};

struct Host
{
    std::shared_ptr<KSession> session;
    std::shared_ptr<RecordingNotifier> notifier;
};

// A server over a small tree, its index built, and helpers that wait for each answer:
//   tree/alpha/{report.pdf 300 B, notes.txt 100 B, photo.JPG 200 B}
//   tree/beta/{report.docx 50 B, song.mp3 400 B}
//   tree/gamma-report/
// Modification times: notes 1001, photo 1002, report.pdf 1003, song 1004, report.docx 1005.
class ServiceTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Without waiting for the index (for tests of the start).
    void createServer();
    Host connect();

    QString treePath(const QString& relative = QString()) const;
    std::string treePathUtf8(const QString& relative = QString()) const;

    // Each waits for the answer; the search also for the searchDataChanged that follows.
    void search(Host& host, const std::string& keyword, SearchMode mode = SearchMode::All);
    int32_t count(Host& host, HitList list);
    Entry result(Host& host, HitList list, int32_t index);
    std::vector<Entry> results(Host& host, HitList list, int32_t index, int32_t range);
    std::vector<std::string> names(Host& host, HitList list);
    void sortBy(Host& host, SortKey key);
    void filterByPath(Host& host, const std::string& path);
    void filterType(Host& host, const std::string& type, bool applyNow);
    // Waits for the notifier to have heard the event that many times in total.
    bool waitForEvent(Host& host, const std::string& event, int times = 1);

    std::unique_ptr<testsupport::IsolatedHome> m_home;
    std::unique_ptr<ktarvex::server::KServer> m_server;
};

}  // namespace servicetest
