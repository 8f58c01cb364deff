/*
 * Shows a file's details as labelled rows in a dialog. The constructor reads the file's state once
 * and adds each row through one lambda, which names the label so that field() can find its text
 * again; later changes on disk do not show.
 */
#include "kfileproperties.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QVBoxLayout>

#include "cliformat.h"

namespace ktarvex {
namespace gui {

namespace {

QString dateText(const QDateTime& when)
{
    return when.isValid() ? QLocale().toString(when, QLocale::LongFormat) : QString();
}

}  // namespace

KFileProperties::KFileProperties(const QString& path, QWidget* parent) : QDialog(parent)
{
    // Closing the dialog deletes it, so it must be created with new and not used after that.
    setAttribute(Qt::WA_DeleteOnClose);
    const QFileInfo info(path);
    setWindowTitle(tr("Properties of %1").arg(info.fileName()));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    auto add = [&](const char* name, const QString& label, const QString& value) {
        // An empty value leaves out the whole row. dateText() relies on this: a file system that
        // records no creation time gives an invalid date, thus an empty string and no "created"
        // row.
        if (value.isEmpty())
            return;
        auto* text = new QLabel(value, this);
        text->setObjectName(QLatin1String(name));
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        text->setWordWrap(true);
        form->addRow(label, text);
    };
    add("name", tr("Name:"), info.fileName());
    add("path", tr("Full path:"), info.absoluteFilePath());
    if (!info.exists()) {
        add("missing", tr("State:"), tr("It is no longer on the disk."));
    } else {
        add("type", tr("Type:"),
            info.isDir() ? tr("Folder") : QMimeDatabase().mimeTypeForFile(info).comment());
        // A folder gets no size row. In the text, %L2 groups the digits by locale: 1234567 bytes
        // reads 1,234,567 in US English.
        if (!info.isDir())
            add("size", tr("Size:"),
                tr("%1 (%L2 bytes)").arg(cli::formatSize(info.size())).arg(info.size()));
        add("modified", tr("Modified:"), dateText(info.lastModified()));
        add("accessed", tr("Accessed:"), dateText(info.lastRead()));
        add("created", tr("Created:"), dateText(info.birthTime()));
    }
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

QString KFileProperties::field(const QString& name) const
{
    // Looks up the object name given in add(), such as "size"; a row that was left out gives an
    // empty string.
    const auto* label = findChild<QLabel*>(name);
    return label ? label->text() : QString();
}

}  // namespace gui
}  // namespace ktarvex
