#pragma once

#include <QLibrary>
#include <QString>
#include <memory>

class IKSearchEngine;

namespace ktarvex {
namespace cli {

// The plug-in module, loaded the way the suite loads it: by file and two exported names.
// Owns the engine it made and hands it back to the module's own destroy function.
class EnginePlugin
{
public:
    ~EnginePlugin();
    EnginePlugin(const EnginePlugin&) = delete;
    EnginePlugin& operator=(const EnginePlugin&) = delete;

    // The module in the host's plug-in directory.
    static QString defaultModulePath();
    // Null with *error set when the file or one of its exports is missing.
    static std::unique_ptr<EnginePlugin> load(const QString& modulePath, QString* error);

    IKSearchEngine* engine() const { return m_engine; }

private:
    using CreateFunction = IKSearchEngine* (*)(QObject*, bool);
    using DestroyFunction = void (*)(IKSearchEngine*);

    EnginePlugin() = default;

    QLibrary m_library;
    DestroyFunction m_destroy = nullptr;
    IKSearchEngine* m_engine = nullptr;
};

}  // namespace cli
}  // namespace ktarvex
