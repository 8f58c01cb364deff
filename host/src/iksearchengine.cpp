/*
 * Out-of-line constructor and destructor; a non-null parent deletes the engine with itself.
 */
#include "iksearchengine.h"

IKSearchEngine::IKSearchEngine(QObject* parent) : QObject(parent) {}

IKSearchEngine::~IKSearchEngine() = default;
