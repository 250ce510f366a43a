#pragma once
// The program's one look, written once: every window but the developer dialog
// wears it. A form names the role of each widget in a dynamic property "look"
// (window, panel, button, input, plain, image, tabs, list); apply_look() gives every
// widget of a window the style sheet of its role.

#include <QString>

class QPixmap;
class QWidget;

namespace corvane::look {

inline constexpr const char *BACKGROUND = "#2465b5";
inline constexpr const char *TEXT = "#ffffff";
inline constexpr const char *PANEL = "rgba(255,255,255,0.1)";
inline constexpr const char *BUTTON_BACKGROUND = "#fff";
inline constexpr const char *BUTTON_TEXT = "#0b5ed7";
inline constexpr const char *BUTTON_HOVER = "#f3f7fb";
inline constexpr const char *BUTTON_PRESSED = "#cddcee";

// The style sheet of a role; empty for a role the look does not know.
QString style_for(const QString &role);

// Gives `root` and each of its descendants that carries a "look" property the
// style sheet of that role. Widgets without the property keep their own.
void apply_look(QWidget *root);

// Labels are found by assistive tools (and the end-to-end test) through their
// accessible description, since a label's accessible name is its text: every
// label of `root` without a description gets its object name as one.
void tag_labels(QWidget *root);

// What every window of ours does once its form is built: apply_look and
// tag_labels.
void prepare_window(QWidget *root);

// The program's logo as the window's icon.
void set_logo_icon(QWidget *window);

// How every window of ours builds itself, in this order: the form; its texts
// through our own lookup (the form's set-up puts in the untranslated ones, and
// the window's retranslateUi replaces them); the look; the logo as its icon.
// Whatever the window's retranslateUi reads must be set before this.
template<typename Window> void set_up_window(Window *window)
{
    window->setupUi(window);
    window->retranslateUi(window);
    prepare_window(window);
    set_logo_icon(window);
}

// A link for a rich-text label: the visible words (escaped) underlined in the
// link colour, pointing at `href`.
QString link_html(const QString &words, const QString &href,
                  const QString &colour = QString::fromLatin1(TEXT));
// The sentence (escaped) with the first occurrence of `words` made a link; when
// the words do not occur (a translation that rephrased them), the whole
// sentence is the link, so the link never disappears.
QString sentence_with_link(const QString &sentence, const QString &words, const QString &href,
                           const QString &colour = QString::fromLatin1(TEXT));

} // namespace corvane::look

namespace corvane {

// The image at `path` at exactly `width` by `height` pixels, for a label of a
// form.
QPixmap get_pixmap(const QString &path, int width, int height);

} // namespace corvane
