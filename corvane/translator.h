#pragma once
// Every visible text goes through translate(domain, english_text, values):
// JSON catalogues "<Domain>.<lang>.json" under the asset folder "translations",
// English as the fallback, placeholders written "%{name}".

#include <QMap>
#include <QString>
#include <QVariant>

namespace corvane {

// Sets the current language from the configuration's general/language.
void init_translator();
void update_locale();
// The language lookups use now ("en", "de", ...).
QString current_language();

QString translate(const QString &domain, const QString &text,
                  const QMap<QString, QVariant> &values = {});

} // namespace corvane
