/*
 * Replaces the process-wide platform for as long as an object of it lives: the constructor
 * installs it through setCurrentForTesting and keeps what that returned, and the destructor hands
 * this back. Code under test then reaches the overrides, which answer from the public fields set
 * by the test. createProcess and exitCode also leave the value that lastError reports next.
 */
#pragma once

#include <set>
#include <string>
#include <vector>

#include "kplatform.h"

// A platform whose answers a test sets and which records every call in order, one line each,
// e.g. L"create <command line> | <working directory>".
class FakePlatform : public KPlatform
{
public:
    KMutexProbe probe = KMutexProbe::NotFound;
    // Compared as exact strings, so a path asked for with its quotes is found only if it was
    // inserted with them.
    std::set<std::wstring> existingPaths;
    bool createSucceeds = true;
    unsigned long code = 0;            // what exitCode() reports
    unsigned long errorAfterExit = 0;  // what lastError() reports after exitCode()
    bool administrator = false;
    bool elevationAccepted = false;

    std::vector<std::wstring> calls;

    FakePlatform() { m_previous = KPlatform::setCurrentForTesting(this); }
    ~FakePlatform() override { KPlatform::setCurrentForTesting(m_previous); }

    KMutexProbe probeMutex(const std::wstring& name) override
    {
        calls.push_back(L"probe " + name);
        return probe;
    }
    bool pathExists(const std::wstring& path) override
    {
        calls.push_back(L"exists " + path);
        return existingPaths.count(path) > 0;
    }
    KProcessHandle createProcess(const std::wstring& commandLine,
                                 const std::wstring& workingDirectory) override
    {
        calls.push_back(L"create " + commandLine + L" | " + workingDirectory);
        // The handle value 42 is what expected lists show, as in "wait 42 5000"; a failed start
        // gives 0.
        m_lastError = createSucceeds ? 0 : 2;
        return KProcessHandle{createSucceeds ? 42 : 0};
    }
    void waitForProcess(KProcessHandle process, unsigned timeoutMs) override
    {
        calls.push_back(L"wait " + std::to_wstring(process.value) + L" " +
                        std::to_wstring(timeoutMs));
    }
    bool exitCode(KProcessHandle process, unsigned long* exitCode) override
    {
        calls.push_back(L"exitCode " + std::to_wstring(process.value));
        *exitCode = code;
        // With errorAfterExit set the call fails although the code was written, so a test can pair
        // exit code 0 with a failure.
        m_lastError = errorAfterExit;
        return errorAfterExit == 0;
    }
    // Neither this nor processId adds to calls, so expected lists leave them out.
    unsigned long lastError() override { return m_lastError; }
    long processId(KProcessHandle process) override { return static_cast<long>(process.value); }
    void closeProcess(KProcessHandle process) override
    {
        calls.push_back(L"close " + std::to_wstring(process.value));
    }
    bool isAdministrator() override
    {
        calls.push_back(L"isAdministrator");
        return administrator;
    }
    bool shellExecuteElevated(const std::wstring& file, const std::wstring& parameters) override
    {
        calls.push_back(L"elevate " + file + L" | " + parameters);
        return elevationAccepted;
    }

private:
    KPlatform* m_previous = nullptr;
    unsigned long m_lastError = 0;
};
