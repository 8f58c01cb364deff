#pragma once

#include <QString>
#include <QStyledItemDelegate>
#include <QVector>

namespace ktarvex {
namespace gui {

struct KMatchRange
{
    int start;
    int length;
    bool operator==(const KMatchRange& o) const { return start == o.start && length == o.length; }
};

// The parts of a name that the terms of a query matched, in order and without overlaps. Terms
// the name cannot show (exclusions, size or date conditions) mark nothing.
QVector<KMatchRange> matchRanges(const QString& query, const QString& name);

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
