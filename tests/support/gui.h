#pragma once
// Small helpers for the tests of windows and dialogs (header-only, so the
// support library needs no widgets).

#include "core/config.h"
#include "core/translator.h"
#include "gui/look.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace corvane::test {

// Makes `language` the configured language and switches the text lookup to it,
// as a saved language choice does.
inline void use_language(const QString &language)
{
    config().add_section(QStringLiteral("general"));
    config().set(QStringLiteral("general"), QStringLiteral("language"), language);
    update_locale();
}

// A combo box's item texts, in order.
inline QStringList combo_texts(const QComboBox *combo)
{
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
        texts << combo->itemText(i);
    return texts;
}

// A combo box's item data as texts, in order.
inline QStringList combo_data(const QComboBox *combo)
{
    QStringList data;
    for (int i = 0; i < combo->count(); ++i)
        data << combo->itemData(i).toString();
    return data;
}

// Whether the label shows the image of `path` at `size` logical pixels, drawn
// from the image's source for the label's pixel density (at any scale).
inline bool shows_image(const QLabel *label, const QString &path, const QSize &size)
{
    const QPixmap shown = label->pixmap();
    const QPixmap drawn = look::pixmap(path, size.width(), size.height(), shown.devicePixelRatio());
    return shown.deviceIndependentSize().toSize() == size && shown.toImage() == drawn.toImage();
}

// The modal dialog of type T that is open now, if any.
template<typename T> T *open_modal()
{
    return qobject_cast<T *>(QApplication::activeModalWidget());
}

} // namespace corvane::test
