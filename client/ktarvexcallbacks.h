#pragma once

#include <QVector>
#include <functional>

#include "ksearchresult.h"

// One-shot answers to the result requests; each is called at most once.
using CountCallback = std::function<void(int)>;
using ResultCallback = std::function<void(const KSearchResult&)>;
using ResultsCallback = std::function<void(const QVector<KSearchResult>&)>;
