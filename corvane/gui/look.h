#pragma once
// The program's one look, written once: every window but the developer dialog
// wears it. A form names the role of each widget in a dynamic property "look"
// (window, panel, button, input, plain, image, tabs, list); apply_look() gives every
// widget of a window the style sheet of its role.

#include <QIcon>
#include <QPixmap>
#include <QString>

class QComboBox;
class QLabel;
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
// tag_labels; the first call also teaches assistive tools to name our combo
// boxes by their labels.
void prepare_window(QWidget *root);

// Combo boxes answer assistive tools with their accessible name (or their
// label's text), their current item being their value. Qt on Linux names a
// combo box by its current item, so a screen reader says "Automatic" instead
// of "Backup Schedule". Safe to call more than once.
void install_accessibility();

// The program's logo as the window's icon.
void set_logo_icon(QWidget *window);

// ---- Images at any scale ----------------------------------------------------
// An image asset is drawn from its vector twin (the same name ending in
// ".svg") when there is one, else from a twice-as-large bitmap ("name@2x.png"),
// else from the file itself; either way at the screens' pixel density, so it
// stays crisp at a scale of 1, 1.5 or 2.

// The file an image is drawn from.
QString image_source(const QString &path);
// The image at width by height logical pixels (aspect ratio ignored), for a
// device pixel ratio (by default the highest of the screens').
QPixmap pixmap(const QString &path, int width, int height, qreal device_pixel_ratio = 0);
// The image as an icon, drawn at the usual icon sizes.
QIcon icon(const QString &path);

// ---- Forms --------------------------------------------------------------------

// Offers the program's languages by their own names ("Deutsch"), each item
// carrying its code ("de") as data, which is what is stored.
void offer_languages(QComboBox *combo);
// Selects the item whose data is `value`; false (and the combo box left as it
// is) when no item has it.
bool select_by_data(QComboBox *combo, const QString &value);
// Names a control after its label, without the label's mnemonic marker.
void name_after_label(QWidget *control, const QLabel *label);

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
