#pragma once

#include <memory>

#include "index/kindex.h"
#include "ktarvexservices.h"

namespace ktarvex {
namespace server {

class KPageSink;
class KSession;
enum class HitList;

// The service as a connected host sees it: turns its calls into requests of its session and
// makes the peer's input harmless first. The calls meant for a host (initialized and the other
// notifications) are answered at once and do nothing here.
class KServiceHandler : public pellum::tarvex::ktarvexservicesCobSvIf
{
public:
    // Longer keywords match nothing: no name or path that long exists.
    static constexpr size_t kMaxKeywordBytes = 4096;

    // The connection owns the handler; the session may already be gone when a call arrives.
    explicit KServiceHandler(std::weak_ptr<KSession> session);

    void initial(std::function<void(bool const&)> cob) override;
    void clearAll(std::function<void()> cob) override;
    void searchAll(std::function<void()> cob, const std::string& keyword) override;
    void searchDetailDictionary(std::function<void()> cob, const std::string& keyword) override;
    void searchLocalFile(std::function<void()> cob, const std::string& keyword) override;
    void getDirsCount(std::function<void(int32_t const&)> cob) override;
    void getDirResult(std::function<void(pellum::tarvex::KTarvexIPCSearchEntry const&)> cob,
                      const int32_t index) override;
    void getDirResults(
        std::function<void(std::vector<pellum::tarvex::KTarvexIPCSearchEntry> const&)> cob,
        const int32_t index, const int32_t range) override;
    void getFilesCount(std::function<void(int32_t const&)> cob) override;
    void getFileResult(std::function<void(pellum::tarvex::KTarvexIPCSearchEntry const&)> cob,
                       const int32_t index) override;
    void getFileResults(
        std::function<void(std::vector<pellum::tarvex::KTarvexIPCSearchEntry> const&)> cob,
        const int32_t index, const int32_t range) override;
    void sortByFileName(std::function<void()> cob) override;
    void sortByFileSize(std::function<void()> cob) override;
    void sortByFileDate(std::function<void()> cob) override;
    void setFilterByPath(std::function<void()> cob, const std::string& name) override;
    void setFilterType(std::function<void()> cob, const std::string& name,
                       const bool bSearch) override;
    void setHotkey(std::function<void()> cob, const std::string& keySequence,
                   const std::string& cmdline) override;
    void quitServer(std::function<void()> cob) override;

    void initialized(std::function<void()> cob) override;
    void searchDataChanged(std::function<void()> cob) override;
    void sortByFileNameFinished(std::function<void()> cob, const bool result) override;
    void sortByFileSizeFinished(std::function<void()> cob, const bool result) override;
    void sortByFileDateFinished(std::function<void()> cob, const bool result) override;
    void setFilterByPathFinished(std::function<void()> cob, const bool result) override;
    void setHotkeyFinished(std::function<void()> cob, const bool result) override;

    // A page of hits handed to sink as it is built; done runs once it is all there.
    void writeResults(HitList list, int32_t index, int32_t range, std::shared_ptr<KPageSink> sink,
                      std::function<void()> done);

private:
    void search(std::function<void()> cob, SearchMode mode, const std::string& keyword);

    std::weak_ptr<KSession> m_session;
};

}  // namespace server
}  // namespace ktarvex
