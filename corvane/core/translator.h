#pragma once
// Every visible text goes through translate(domain, english_text, values):
// JSON catalogues "<Domain>.<lang>.json" under the asset folder "translations",
// English as the fallback, placeholders written "%{name}".
//
// Each catalogue is read once per run (init_translator starts afresh) and its
// texts stay in memory per language; a catalogue that is missing or not a JSON
// object counts as empty, and an unreadable one is logged once. A text found in
// neither the current language nor English comes back as "Domain.text".
//
// Rich-text labels look up their sentence and the words that become the link
// separately (for instance "terms of service" inside the terms sentence) and
// wrap the translated words where they occur in the translated sentence; the
// catalogues keep those words verbatim inside their sentences. Link targets are
// never part of a key.

#include <QMap>
#include <QString>
#include <QVariant>

namespace corvane {

// Sets the current language from the configuration's general/language ("en"
// when empty) and the catalogue folder from the asset root, dropping every text
// loaded before.
void init_translator();
// Sets the current language again from the configuration; loaded texts stay.
void update_locale();
// The language lookups use now ("en", "de", ...).
QString current_language();

// Qt's own texts (the buttons of message boxes, the file dialog) in the current
// language, from the toolkit's installed translations; English when none is
// installed for it. Needs the application object; update_locale calls it.
void install_toolkit_translation();

QString translate(const QString &domain, const QString &text,
                  const QMap<QString, QVariant> &values = {});
// The same for a text written in the source as a (UTF-8) literal, so forms can
// look their texts up without a helper of their own.
QString translate(const QString &domain, const char *text,
                  const QMap<QString, QVariant> &values = {});

} // namespace corvane
