#pragma once

#include <QMetaType>
#include <QString>
#include <QVector>

#include "orxlite_export.h"

// One search hit as the host sees it. Plain value type: copied, never shared.
struct ORXLITE_EXPORT KSearchResult
{
    QString name;
    QString path;
    qint64 fileSize = 0;
    qint64 lastModifyTime = 0;
};

Q_DECLARE_METATYPE(KSearchResult)
Q_DECLARE_METATYPE(QVector<KSearchResult>)
