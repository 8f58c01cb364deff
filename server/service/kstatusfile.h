#pragma once

#include <QByteArray>
#include <QString>
#include <string>
#include <vector>

#include "index/kindexservice.h"

namespace ktarvex {
namespace server {

// What `ktarvex status` and the window show, published by the server as one small JSON file in
// its runtime folder, next to its endpoint. Readers treat a missing or unreadable file as "no
// details".
struct KStatusFacts
{
    std::vector<std::string> roots;  // as the user configured them
    KIndexStatus index;
    QString configPath;  // empty: no configuration file, the defaults
    std::vector<std::string> configWarnings;
    int rescanSeconds = 0;  // how often unwatched folders are walked again
};

class KStatusFile
{
public:
    static constexpr int kVersion = 1;

    explicit KStatusFile(QString path) : m_path(std::move(path)) {}
    // The path in the runtime folder; empty when there is none that is safe to use.
    static QString defaultPath();
    static QByteArray toJson(const KStatusFacts& facts);
    // Writes only what differs from the last write; atomic, user-only.
    bool write(const KStatusFacts& facts);
    void remove();

private:
    QString m_path;
    QByteArray m_last;
};

}  // namespace server
}  // namespace ktarvex
