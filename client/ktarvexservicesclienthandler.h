/*
 * Implements the plug-in's end of the Thrift service interface, on which the server calls back.
 * Each operation takes its completion, cob, first and its arguments after it; where cob has a
 * _return parameter the answer would carry a value, otherwise it is a bare acknowledgement. The
 * notifications go through the private notify overloads and reach the client by m_d.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ktarvexservices.h"

// A forward declaration is enough for a pointer; the .cpp includes the full class because
// QMetaObject::invokeMethod needs to convert it to QObject.
class KTarvexClientPrivate;

// Receives the server's calls: the seven notifications become queued slot calls on the
// private object and are answered at once; the plug-in's own requests are never served here.
class KTarvexServicesClientHandler : public pellum::tarvex::ktarvexservicesCobSvIf
{
public:
    explicit KTarvexServicesClientHandler(KTarvexClientPrivate* d);
    ~KTarvexServicesClientHandler() override;

    void initial(std::function<void(bool const& _return)> cob) override;
    void clearAll(std::function<void()> cob) override;
    void searchAll(std::function<void()> cob, const std::string& keyword) override;
    void searchDetailDictionary(std::function<void()> cob, const std::string& keyword) override;
    void searchLocalFile(std::function<void()> cob, const std::string& keyword) override;
    void getDirsCount(std::function<void(int32_t const& _return)> cob) override;
    void getDirResult(std::function<void(pellum::tarvex::KTarvexIPCSearchEntry const& _return)> cob,
                      const int32_t index) override;
    void getDirResults(
        std::function<void(std::vector<pellum::tarvex::KTarvexIPCSearchEntry> const& _return)> cob,
        const int32_t index, const int32_t range) override;
    void getFilesCount(std::function<void(int32_t const& _return)> cob) override;
    void getFileResult(
        std::function<void(pellum::tarvex::KTarvexIPCSearchEntry const& _return)> cob,
        const int32_t index) override;
    void getFileResults(
        std::function<void(std::vector<pellum::tarvex::KTarvexIPCSearchEntry> const& _return)> cob,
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

    // From here on the methods do call cob. Another notification would need an override here, a
    // slot of matching signature on the private class and a call to notify.
    void initialized(std::function<void()> cob) override;
    void searchDataChanged(std::function<void()> cob) override;
    void sortByFileNameFinished(std::function<void()> cob, const bool result) override;
    void sortByFileSizeFinished(std::function<void()> cob, const bool result) override;
    void sortByFileDateFinished(std::function<void()> cob, const bool result) override;
    void setFilterByPathFinished(std::function<void()> cob, const bool result) override;
    void setHotkeyFinished(std::function<void()> cob, const bool result) override;

private:
    void notify(const wchar_t* method, const char* slot, const std::function<void()>& cob);
    // The overloads differ in their number of arguments, so a bool cannot end up in the other one
    // through a conversion.
    void notify(const wchar_t* method, const char* slot, bool result,
                const std::function<void()>& cob);

    // Not owned: the defaulted destructor leaves it alone. It has to stay valid until the last
    // notification has come in; slot calls still queued when it is destroyed are discarded by Qt.
    KTarvexClientPrivate* m_d;
};
