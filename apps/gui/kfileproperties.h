#pragma once

#include <QDialog>

namespace ktarvex {
namespace gui {

// Name, place, type, size and dates of one file or folder as the disk has them now.
class KFileProperties : public QDialog
{
    Q_OBJECT
public:
    KFileProperties(const QString& path, QWidget* parent = nullptr);

    // The value shown for a field ("path", "size", "modified", ...), for tests.
    QString field(const QString& name) const;
};

}  // namespace gui
}  // namespace ktarvex
