#pragma once

#include <QString>
#include <QStyledItemDelegate>
#include <QVector>

#include "clihighlight.h"

namespace ktarvex {
namespace gui {

// The window marks what the command line's --color marks.
using cli::KMatchRange;
using cli::matchRanges;

// Paints names with their matched parts in bold; the model gives the ranges.
class KNameDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    // A list of QPoint(start, length) per name.
    static constexpr int MatchRangesRole = Qt::UserRole + 1;

    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

}  // namespace gui
}  // namespace ktarvex
