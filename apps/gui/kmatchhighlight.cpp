/*
 * Draws a name cell in two steps when the model reports matches: the style paints all but the
 * text, then a text layout draws the name with the matched ranges in bold. Cells without ranges,
 * such as rows still loading, take the standard path.
 */
#include "kmatchhighlight.h"

#include <QApplication>
#include <QPainter>
#include <QTextLayout>

namespace ktarvex {
namespace gui {

void KNameDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const
{
    const QVariantList ranges = index.data(MatchRangesRole).toList();
    if (ranges.isEmpty()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // The style paints background, selection and icon; the text is ours.
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString text = opt.text;
    // Taken out before the style draws, or the name would appear twice, once plain and once with
    // bold parts.
    opt.text.clear();
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    const QRect textRect =
        style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget).adjusted(3, 0, -3, 0);
    QVector<QTextLayout::FormatRange> formats;
    for (const QVariant& v : ranges) {
        const QPoint r = v.toPoint();
        QTextLayout::FormatRange range;
        range.start = r.x();
        range.length = r.y();
        range.format.setFontWeight(QFont::Bold);
        formats.push_back(range);
    }
    QTextLayout layout(text, opt.font);
    layout.setFormats(formats);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // Wide enough that a name stays on one line; what exceeds the cell is cut off by the clip
    // rectangle below.
    line.setLineWidth(1e6);
    layout.endLayout();
    // The view paints its other cells with the same painter, so clip and pen have to be put back
    // afterwards.
    painter->save();
    painter->setClipRect(textRect);
    painter->setPen(opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                         : QPalette::Text));
    // Centres the line: in a cell 24 high, a line of 16 starts 4 below the top.
    const qreal y = textRect.top() + (textRect.height() - line.height()) / 2;
    layout.draw(painter, QPointF(textRect.left(), y));
    painter->restore();
}

}  // namespace gui
}  // namespace ktarvex
