/*
 * Loads the plug-in module, resolves its create and destroy functions and has it make the one
 * engine that the EnginePlugin then owns. load() fills the object step by step and returns it only
 * once an engine exists; a failure at any step sets *error and returns null.
 */
#include "engineplugin.h"

#include "iksearchengine.h"
#include "kpluginmanager.h"

namespace ktarvex {
namespace cli {

EnginePlugin::~EnginePlugin()
{
    // Also runs for a half-built object that load() drops: without an engine there is nothing to
    // hand back.
    if (m_destroy && m_engine) {
        m_destroy(m_engine);
    }
    // The module stays loaded: objects it queued may still be in flight until exit.
}

QString EnginePlugin::defaultModulePath()
{
    return KPluginManager::getInstance()->getPluginPath(QStringLiteral("tarvex"), true) +
           QStringLiteral("/libktarvex.so");
}

std::unique_ptr<EnginePlugin> EnginePlugin::load(const QString& modulePath, QString* error)
{
    std::unique_ptr<EnginePlugin> plugin(new EnginePlugin);
    plugin->m_library.setFileName(modulePath);
    if (!plugin->m_library.load()) {
        *error = QStringLiteral("cannot load the search plug-in %1: %2")
                     .arg(modulePath, plugin->m_library.errorString());
        return nullptr;
    }
    const auto create =
        reinterpret_cast<CreateFunction>(plugin->m_library.resolve("CreateKTarvexHelper"));
    // Resolved before create() is called, so no engine comes to exist without the function that
    // frees it.
    plugin->m_destroy =
        reinterpret_cast<DestroyFunction>(plugin->m_library.resolve("DestroyKTarvexHelper"));
    if (!create || !plugin->m_destroy) {
        *error = QStringLiteral(
                     "the search plug-in %1 lacks CreateKTarvexHelper or "
                     "DestroyKTarvexHelper")
                     .arg(modulePath);
        return nullptr;
    }
    plugin->m_engine = create(nullptr, false);
    if (!plugin->m_engine) {
        *error = QStringLiteral("the search plug-in %1 made no engine").arg(modulePath);
        return nullptr;
    }
    return plugin;
}

}  // namespace cli
}  // namespace ktarvex
