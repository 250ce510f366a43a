#pragma once
// Small helpers for the tests of windows and dialogs (header-only, so the
// support library needs no widgets).

#include "core/config.h"
#include "core/translator.h"

#include <QApplication>
#include <QComboBox>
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

// The modal dialog of type T that is open now, if any.
template<typename T> T *open_modal()
{
    return qobject_cast<T *>(QApplication::activeModalWidget());
}

} // namespace corvane::test
