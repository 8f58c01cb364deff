#pragma once

#include <QByteArray>
#include <string>

class KPlatform;

// The implementation for the system this is built for.
KPlatform& systemPlatform();

// File whose flock stands for the named instance lock; empty when the name is unusable or there
// is no safe runtime directory.
QByteArray instanceLockPath(const std::wstring& name);
