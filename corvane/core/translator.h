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

#include <QDateTime>
#include <QLocale>
#include <QMap>
#include <QString>
#include <QStringList>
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

// ---- Counts -----------------------------------------------------------------
// A text that names a count has one catalogue entry per plural form: the text
// itself holds the form for "other", and the text followed by "|one", "|few"
// or "|many" the others (every catalogue holds all four, each language using
// the ones its grammar has).

// The plural form of `count` in `language` ("one", "few", "many" or "other").
QString plural_category(const QString &language, qint64 count);
// The form of `text` for `count` in the current language, with `count` among
// the values; a form missing from a catalogue falls back to "other".
QString translate_count(const QString &domain, const QString &text, qint64 count,
                        const QMap<QString, QVariant> &values = {});

// ---- The language's own conventions -----------------------------------------

// The locale codes the program offers, in the order it offers them.
QStringList language_codes();
// A language as its speakers name it ("Deutsch", "English"), for choosing one;
// the code itself for a code the program does not offer.
QString language_name(const QString &code);
// The current language's own conventions for numbers, dates and times.
QLocale language_locale();
// A date and time written as the current language writes it (its short date
// with a four-digit year, then the time of day, with or without seconds).
QString local_date_time(const QDateTime &when, bool seconds);

// ---- Mnemonics --------------------------------------------------------------
// Button and label texts carry their mnemonic in the catalogues, Qt's way: "&"
// before the letter ("&&" for an ampersand). Where the same text is shown
// without one (a box title, an accessible name) it is stripped.
QString without_mnemonic(const QString &text);
// The mnemonic letter of a text, lower-cased; empty when it has none.
QString mnemonic_of(const QString &text);

} // namespace corvane
