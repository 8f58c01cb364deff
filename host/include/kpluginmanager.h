/*
 * One access point, reached through getInstance(), that maps a plug-in's name to its directory.
 */
#pragma once

#include <QString>

#include "orxlite_export.h"

class ORXLITE_EXPORT KPluginManager
{
public:
    static KPluginManager* getInstance();
    // Directory of the named plug-in.
    QString getPluginPath(const QString& name, bool absolute);

private:
    KPluginManager() = default;
};
