#include "kmatchhighlight.h"

#include <QApplication>
#include <QPainter>
#include <QRegularExpression>
#include <QStringList>
#include <QTextLayout>
#include <algorithm>

namespace ktarvex {
namespace gui {

namespace {

// Blank-separated terms; a quoted phrase is one term.
QStringList splitTerms(const QString& query)
{
    QStringList terms;
    QString current;
    bool quoted = false;
    for (const QChar c : query) {
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
        } else if (c.isSpace() && !quoted) {
            if (!current.isEmpty())
                terms << current;
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.isEmpty())
        terms << current;
    return terms;
}

// Conditions on size, dates or type: nothing of the name to mark.
bool isCondition(const QString& term)
{
    static const QRegularExpression condition(
        QStringLiteral("^(ext|size|dm|dc|age|type|path|nopath|case|regex):"),
        QRegularExpression::CaseInsensitiveOption);
    return condition.match(term).hasMatch();
}

void addLiteral(const QString& name, const QString& text, Qt::CaseSensitivity cs,
                QVector<KMatchRange>* out)
{
    if (text.isEmpty())
        return;
    for (int at = name.indexOf(text, 0, cs); at >= 0; at = name.indexOf(text, at + text.size(), cs))
        out->push_back({at, int(text.size())});
}

// A wildcard matches the whole name: its literal pieces are what shows, in order.
void addWildcard(const QString& name, const QString& pattern, Qt::CaseSensitivity cs,
                 QVector<KMatchRange>* out)
{
    int from = 0;
    for (const QString& piece :
         pattern.split(QRegularExpression(QStringLiteral("[*?]")), Qt::SkipEmptyParts)) {
        const int at = name.indexOf(piece, from, cs);
        if (at < 0)
            return;
        out->push_back({at, int(piece.size())});
        from = at + piece.size();
    }
}

void addRegex(const QString& name, const QString& pattern, QVector<KMatchRange>* out)
{
    const QRegularExpression re(pattern);
    if (!re.isValid())
        return;
    auto it = re.globalMatch(name);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (m.capturedLength() > 0)
            out->push_back({m.capturedStart(), m.capturedLength()});
    }
}

void addTerm(const QString& name, QString term, QVector<KMatchRange>* out)
{
    Qt::CaseSensitivity cs = Qt::CaseInsensitive;
    if (term.startsWith(QLatin1String("regex:"), Qt::CaseInsensitive)) {
        addRegex(name, term.mid(6), out);
        return;
    }
    if (term.startsWith(QLatin1String("case:"), Qt::CaseInsensitive)) {
        cs = Qt::CaseSensitive;
        term = term.mid(5);
    }
    if (term.isEmpty() || term.startsWith(QLatin1Char('!')) || isCondition(term))
        return;
    // A path term matches the folders too; only its last part can be in the name.
    term = term.mid(term.lastIndexOf(QLatin1Char('/')) + 1);
    for (const QString& alternative : term.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        if (alternative.contains(QLatin1Char('*')) || alternative.contains(QLatin1Char('?')))
            addWildcard(name, alternative, cs, out);
        else
            addLiteral(name, alternative, cs, out);
    }
}

QVector<KMatchRange> merged(QVector<KMatchRange> ranges)
{
    std::sort(ranges.begin(), ranges.end(),
              [](const KMatchRange& a, const KMatchRange& b) { return a.start < b.start; });
    QVector<KMatchRange> out;
    for (const KMatchRange& r : ranges) {
        if (!out.isEmpty() && r.start <= out.last().start + out.last().length)
            out.last().length = std::max(out.last().start + out.last().length, r.start + r.length) -
                                out.last().start;
        else
            out.push_back(r);
    }
    return out;
}

}  // namespace

QVector<KMatchRange> matchRanges(const QString& query, const QString& name)
{
    QVector<KMatchRange> ranges;
    for (const QString& term : splitTerms(query))
        addTerm(name, term, &ranges);
    return merged(std::move(ranges));
}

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
    line.setLineWidth(1e6);
    layout.endLayout();
    painter->save();
    painter->setClipRect(textRect);
    painter->setPen(opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                         : QPalette::Text));
    const qreal y = textRect.top() + (textRect.height() - line.height()) / 2;
    layout.draw(painter, QPointF(textRect.left(), y));
    painter->restore();
}

}  // namespace gui
}  // namespace ktarvex
