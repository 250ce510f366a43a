/*
 * Shows message boxes, a folder chooser and a text prompt and opens web addresses, each by one of
 * two paths. While a Script exists, the request is recorded in it and answered from queues filled
 * beforehand, and no window opens. Otherwise the real Qt dialog runs, and the window that asked is
 * activated again afterwards. The plain boxes and confirm() share show_box, while
 * information_with_action follows both paths itself because its extra button is not a standard
 * one.
 */
#include "gui/dialogs.h"

#include "gui/look.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>

namespace corvane::dialogs {

namespace {

// The script now answering, or null while real dialogs are shown. It is not owned: a Script enters
// itself on construction and takes itself out on destruction.
Script *g_script = nullptr;

// A box or a chooser that closes leaves the keyboard nowhere unless a window
// manager hands it back; the window that asked takes it again.
void give_back_the_keyboard(QWidget *parent)
{
    // A window hidden by now is left alone, and without a parent there is nothing to activate.
    if (parent && parent->window()->isVisible())
        parent->window()->activateWindow();
}

QMessageBox::Icon qt_icon(BoxIcon icon)
{
    switch (icon) {
    case BoxIcon::Warning:
        return QMessageBox::Warning;
    case BoxIcon::Critical:
        return QMessageBox::Critical;
    case BoxIcon::Question:
        return QMessageBox::Question;
    case BoxIcon::Information:
        break;
    }
    return QMessageBox::Information;
}

// A box over one of our windows inherits their blue background; its buttons
// get our button look too, or they would be blue on blue. Over the developer
// dialog, or with no parent, it keeps the platform's look.
void style_box(QMessageBox &box, QWidget *parent)
{
    // The property is read from the top-level window, so any widget inside such a window will do
    // as parent.
    if (parent && parent->window()->property("look").toString() == QLatin1String("window"))
        box.setStyleSheet(look::style_for(QStringLiteral("button"))
                          + QStringLiteral("\nQPushButton { min-width: 70px; min-height: 24px; }"));
}

} // namespace

QMessageBox::StandardButton show_box(QWidget *parent, BoxIcon icon, const QString &title,
                                     const QString &text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton default_button)
{
    if (g_script) {
        const ShownBox box {icon, title, text, buttons, default_button, parent, QString()};
        g_script->boxes.append(box);
        // Runs after the box is recorded but before its answer is taken, so the callback can still
        // queue the answer to this very box.
        if (g_script->on_box)
            g_script->on_box(box);
        return g_script->next_box_answer(box);
    }
    QMessageBox box(qt_icon(icon), title, text, buttons, parent);
    style_box(box, parent);
    if (default_button != QMessageBox::NoButton)
        box.setDefaultButton(default_button);
    const int answer = box.exec();
    give_back_the_keyboard(parent);
    return static_cast<QMessageBox::StandardButton>(answer);
}

void information(QWidget *parent, const QString &title, const QString &text)
{
    show_box(parent, BoxIcon::Information, title, text);
}

void warning(QWidget *parent, const QString &title, const QString &text)
{
    show_box(parent, BoxIcon::Warning, title, text);
}

void critical(QWidget *parent, const QString &title, const QString &text)
{
    show_box(parent, BoxIcon::Critical, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool confirm(QWidget *parent, const QString &title, const QString &text)
{
    // No is the default button, and Qt also takes closing the box or Escape as No here, so just an
    // explicit Yes confirms.
    return show_box(parent, BoxIcon::Information, title, text, QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::No)
        == QMessageBox::Yes;
}

bool information_with_action(QWidget *parent, const QString &title, const QString &text,
                             const QString &action)
{
    if (g_script) {
        const ShownBox box {BoxIcon::Information, title,  text,  QMessageBox::Ok,
                            QMessageBox::Ok,      parent, action};
        g_script->boxes.append(box);
        if (g_script->on_box)
            g_script->on_box(box);
        // True just for a queued answer_action(); a queued standard button or an empty queue
        // counts as not choosing the action.
        return g_script->next_box_answer(box) == Script::ACTION_ANSWER;
    }
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    style_box(box, parent);
    QPushButton *own = box.addButton(action, QMessageBox::ActionRole);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    give_back_the_keyboard(parent);
    // An added button has no StandardButton value to compare with the result of exec(), so the
    // clicked button itself is compared, while the box that owns it still exists.
    return box.clickedButton() == own;
}

QString choose_folder(QWidget *parent, const QString &start_folder)
{
    if (g_script) {
        ++g_script->folder_requests;
        g_script->folder_starts.append(start_folder);
        // An empty path means cancelled, from a script as well as from the real chooser.
        return g_script->next_folder();
    }
    const QString folder = QFileDialog::getExistingDirectory(parent, QString(), start_folder);
    give_back_the_keyboard(parent);
    return folder;
}

std::optional<QString> input_text(QWidget *parent, const QString &title, const QString &label)
{
    if (g_script) {
        g_script->text_requests.append({title, label});
        return g_script->next_text();
    }
    bool ok = false;
    const QString text
        = QInputDialog::getText(parent, title, label, QLineEdit::Normal, QString(), &ok);
    give_back_the_keyboard(parent);
    // Keeps a cancelled prompt (nullopt) apart from one confirmed with nothing typed (an empty
    // string).
    if (!ok)
        return std::nullopt;
    return text;
}

void open_url(const QUrl &url)
{
    if (g_script) {
        g_script->opened_urls.append(url);
        return;
    }
    QDesktopServices::openUrl(url);
}

// Scripts nest: a new one takes over and remembers its predecessor, which gets nothing recorded
// meanwhile. They have to end in the reverse order of their creation, since each destructor puts
// back the pointer it saved.
Script::Script()
    : m_previous(g_script)
{
    g_script = this;
}

Script::~Script()
{
    g_script = m_previous;
}

void Script::answer_box(QMessageBox::StandardButton button)
{
    m_box_answers.push_back({button, false});
}

void Script::answer_action()
{
    // The button is a mere filler: next_box_answer looks at the flag first and does not return the
    // button of an action answer.
    m_box_answers.push_back({QMessageBox::NoButton, true});
}

void Script::answer_folder(const QString &path)
{
    m_folders.push_back(path);
}

void Script::answer_text(const std::optional<QString> &text)
{
    m_texts.push_back(text);
}

// Takes the oldest queued answer, or falls back to the box's default button and then to Ok. An
// action answer that meets a box without an action is used up all the same: confirm() would then
// get No, its default.
QMessageBox::StandardButton Script::next_box_answer(const ShownBox &box)
{
    if (!m_box_answers.empty()) {
        const BoxAnswer answer = m_box_answers.front();
        m_box_answers.pop_front();
        if (!answer.action)
            return answer.button;
        if (!box.action.isEmpty())
            return ACTION_ANSWER;
    }
    if (box.default_button != QMessageBox::NoButton)
        return box.default_button;
    return QMessageBox::Ok;
}

QString Script::next_folder()
{
    // Running out of queued folders acts like a user who cancels the chooser.
    if (m_folders.empty())
        return QString();
    const QString folder = m_folders.front();
    m_folders.pop_front();
    return folder;
}

std::optional<QString> Script::next_text()
{
    if (m_texts.empty())
        return std::nullopt;
    // The queued entry may itself be nullopt, which scripts a cancelled prompt; an empty queue
    // gives the same result.
    const std::optional<QString> text = m_texts.front();
    m_texts.pop_front();
    return text;
}

} // namespace corvane::dialogs
