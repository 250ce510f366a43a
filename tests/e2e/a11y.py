"""Reaching the program as a screen reader does: through the desktop's
accessibility interface (AT-SPI). Windows are found by title, controls by
accessible name and role, labels by their accessible description (the form's
object name: a label's name is its text). Where a press would open a modal
window, the press is a mouse click on the control's place on the screen: an
AT-SPI action call does not return while the modal window it opened is up."""

import re
import subprocess
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402
import pyatspi  # noqa: E402

from steps import Hopeless, wait_for  # noqa: E402

WINDOW_ROLES = (pyatspi.ROLE_FRAME, pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT,
                pyatspi.ROLE_WINDOW, pyatspi.ROLE_FILE_CHOOSER)


def _safe(call, default=None):
    try:
        return call()
    except (GLib.GError, RuntimeError, AttributeError):
        return default


def role(accessible):
    return _safe(accessible.getRole)


def name(accessible):
    return _safe(lambda: accessible.name, "")


def description(accessible):
    return _safe(lambda: accessible.description, "")


def states(accessible):
    state_set = _safe(accessible.getState)
    return state_set if state_set is not None else pyatspi.StateSet()


def showing(accessible):
    return states(accessible).contains(pyatspi.STATE_SHOWING)


def enabled(accessible):
    return states(accessible).contains(pyatspi.STATE_ENABLED)


def checked(accessible):
    return states(accessible).contains(pyatspi.STATE_CHECKED)


def extents(accessible):
    """(x, y, width, height) on the screen."""
    box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def descendants(root, predicate):
    return _safe(lambda: pyatspi.findAllDescendants(root, predicate), []) or []


def xdotool(*arguments):
    subprocess.run(["xdotool", *map(str, arguments)], check=True, timeout=30,
                   stdout=subprocess.DEVNULL)


class Program:
    """One running instance of the program (an application on the AT-SPI bus,
    told apart from an earlier one by its process id)."""

    def __init__(self, pid, scale=1):
        self.pid = pid
        # QT_SCALE_FACTOR it runs with: the accessibility interface gives
        # places in its scaled pixels, the screen has the real ones.
        self.scale = scale
        Atspi.set_timeout(30000, -1)

    def alive(self):
        try:
            with open("/proc/%d/stat" % self.pid) as stat:
                return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    def application(self, timeout=60):
        def found():
            if not self.alive():
                raise Hopeless("the program (pid %d) has ended" % self.pid)
            desktop = pyatspi.Registry.getDesktop(0)
            for index in range(desktop.childCount):
                app = _safe(lambda: desktop.getChildAtIndex(index))
                if app is not None and _safe(app.get_process_id) == self.pid:
                    return app
            return None
        return wait_for(found, timeout, "the program (pid %d) on the accessibility bus" % self.pid)

    def windows(self):
        app = self.application()
        result = []
        for index in range(_safe(lambda: app.childCount, 0)):
            window = _safe(lambda: app.getChildAtIndex(index))
            if window is not None and role(window) in WINDOW_ROLES and showing(window):
                result.append(window)
        return result

    def window_titles(self):
        return [name(w) for w in self.windows()]

    def window(self, title, timeout=60):
        """The shown top-level window with this title (a regular expression
        match when title is a compiled pattern)."""
        def matches(text):
            return title.fullmatch(text) if hasattr(title, "fullmatch") else text == title

        def found():
            for window in self.windows():
                if matches(name(window)):
                    return window
            return None
        try:
            return wait_for(found, timeout, "a window titled %r" % (title,))
        except TimeoutError as error:
            shown = self.window_titles() if self.alive() else "the program has ended"
            raise TimeoutError("%s (shown: %s)" % (error, shown)) from None

    def gone(self, title, timeout=60):
        wait_for(lambda: title not in self.window_titles(), timeout,
                 "the window %r to close" % title)


def wait_state(accessible, state, timeout, what):
    wait_for(lambda: states(accessible).contains(state), timeout, what)


def wait_closed(window, timeout, what):
    """Waits until this window (whatever its title meanwhile) is no longer shown."""
    wait_for(lambda: not showing(window), timeout, what)


def find(root, role_wanted, name_wanted=None, description_wanted=None, timeout=30,
         shown=True):
    """A descendant of root by role and accessible name and/or description."""
    roles = role_wanted if isinstance(role_wanted, tuple) else (role_wanted,)

    def predicate(accessible):
        if role(accessible) not in roles:
            return False
        if name_wanted is not None and name(accessible) != name_wanted:
            return False
        if description_wanted is not None and description(accessible) != description_wanted:
            return False
        return not shown or showing(accessible)

    what = "%s%s%s" % ("/".join(Atspi.role_get_name(r) for r in roles),
                       "" if name_wanted is None else " named %r" % name_wanted,
                       "" if description_wanted is None else " described %r" % description_wanted)
    return wait_for(lambda: _safe(lambda: pyatspi.findDescendant(root, predicate, breadth_first=True)),
                    timeout, what)


# What a person types into, presses, ticks or chooses from, and the images
# that tell what goes on: each needs a name.
CONTROL_ROLES = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT,
                 pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_RADIO_BUTTON,
                 pyatspi.ROLE_SPIN_BUTTON, pyatspi.ROLE_LIST, pyatspi.ROLE_TREE,
                 pyatspi.ROLE_TABLE, pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_SLIDER,
                 pyatspi.ROLE_IMAGE)


def text_of(accessible):
    """The text a control holds (a combo box's current item), empty when it
    has none."""
    return _safe(lambda: accessible.queryText().getText(0, -1), "") or ""


def unnamed_controls(window):
    """The window's shown controls that have no accessible name, as
    "role (description)" texts. A combo box named only by its current item
    has no name of its own either: a screen reader would say "Automatic"
    where the person needs to hear "Backup Schedule"."""
    # A message box's icon is Qt's own; its role (alert) already says what kind.
    alert = role(window) == pyatspi.ROLE_ALERT

    def unnamed(control):
        if role(control) not in CONTROL_ROLES or not showing(control):
            return False
        if alert and role(control) == pyatspi.ROLE_IMAGE:
            return False
        own = name(control).strip()
        if role(control) == pyatspi.ROLE_COMBO_BOX:
            return not own or own == text_of(control).strip()
        return not own
    return ["%s (%s)" % (Atspi.role_get_name(role(control)), description(control))
            for control in descendants(window, unnamed)]


# ---- The keyboard ---------------------------------------------------------------
# Keys go through the window system (xdotool) to the window that has the
# keyboard, as a person's do; a window is waited for until it is active.

def wait_active(window, timeout=60):
    wait_state(window, pyatspi.STATE_ACTIVE, timeout, "%r to take the keyboard" % name(window))
    return window


def keys(*names):
    """Presses keys one after the other ("Tab", "Return", "ctrl+Tab")."""
    for key in names:
        xdotool("key", "--clearmodifiers", key)


def type_text(text):
    xdotool("type", "--delay", 20, "--clearmodifiers", text)


def focused(accessible):
    return states(accessible).contains(pyatspi.STATE_FOCUSED)


def wait_focused(accessible, timeout=30):
    wait_for(lambda: focused(accessible), timeout, "%r to have the focus" % name(accessible))
    return accessible


def mnemonic(accessible):
    """The key that presses a control, as the accessibility interface
    announces it ("Alt+S" for "&Settings"), in xdotool's spelling."""
    action = accessible.queryAction()
    for index in range(action.nActions):
        if action.getName(index) in ("Press", "press", "click"):
            binding = action.getKeyBinding(index)
            if binding.startswith("Alt+"):
                return "alt+" + binding[4:].lower()
    raise LookupError("%r has no mnemonic" % name(accessible))


def press_by_keyboard(accessible):
    """Presses a control with its mnemonic, as a keyboard user does."""
    wait_for(lambda: enabled(accessible), 30, "%r to be enabled" % name(accessible))
    keys(mnemonic(accessible))


def button(root, text, timeout=30):
    return find(root, pyatspi.ROLE_PUSH_BUTTON, text, timeout=timeout)


def label(root, object_name, timeout=30):
    """A label by its object name; its text is its accessible name."""
    return find(root, pyatspi.ROLE_LABEL, description_wanted=object_name, timeout=timeout)


def label_text(root, object_name, timeout=30):
    return name(label(root, object_name, timeout))


def wait_label(root, object_name, predicate, timeout, what):
    """Waits for a label's text to satisfy predicate; answers the text."""
    return wait_for(lambda: (lambda text: text if predicate(text) else None)(
        label_text(root, object_name, timeout=5)), timeout, what, interval=0.25)


def line_edit(root, accessible_name, timeout=30):
    return find(root, (pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT), accessible_name,
                timeout=timeout)


def set_text(accessible, text):
    accessible.queryEditableText().setTextContents(text)


def press(accessible):
    """The control's own action: for controls whose press opens no modal window."""
    wait_for(lambda: enabled(accessible), 30, "%r to be enabled" % name(accessible))
    action = accessible.queryAction()
    for index in range(action.nActions):
        if action.getName(index) in ("Press", "press", "click"):
            action.doAction(index)
            return
    raise LookupError("%r has no press action" % name(accessible))


def click(accessible, button_number=1, dx=None, dy=None, double=False):
    """A mouse click on the control (its centre, or dx/dy from its top-left)."""
    wait_for(lambda: enabled(accessible) and showing(accessible), 30,
             "%r to be enabled and shown" % name(accessible))
    x, y, width, height = extents(accessible)
    px = x + (width // 2 if dx is None else dx)
    py = y + (height // 2 if dy is None else dy)
    xdotool("mousemove", px, py)
    if double:
        xdotool("click", "--repeat", 2, "--delay", 80, button_number)
    else:
        xdotool("click", button_number)


def x_windows(window_class):
    """The X windows of this window class: (depth in the window tree, x, y,
    width, height), positions on the screen."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=30, check=True).stdout.decode()
    pattern = re.compile(r'^(\s+)0x[0-9a-f]+ "[^"]*": \("%s" "[^"]*"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+'
                         r'\s+\+(-?\d+)\+(-?\d+)' % re.escape(window_class), re.M)
    return [(len(indent), int(x), int(y), int(width), int(height))
            for indent, width, height, x, y in pattern.findall(tree)]


def tray_icons(window_class):
    """Screen rectangles (x, y, width, height) of the tray icons of programs of
    this window class: their windows embedded into the tray host. The
    accessibility interface does not reach them."""
    # Top-level windows are listed at the first level of the tree; an icon
    # lies deeper, inside the tray host's panel.
    return [(x, y, width, height) for depth, x, y, width, height in x_windows(window_class)
            if depth > 6 and width <= 64 and height <= 64]


def top_level_windows(window_class):
    return [(x, y, width, height) for depth, x, y, width, height in x_windows(window_class)
            if depth <= 6]


def x_window(program, title):
    """The X window of the program's top-level window with this title."""
    found = subprocess.run(["xdotool", "search", "--all", "--pid", str(program.pid), "--name",
                            "^%s$" % re.escape(title)], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=30).stdout.split()
    if not found:
        raise LookupError("no X window titled %r" % title)
    return int(found[0])


def click_at(x, y, button_number=1):
    xdotool("mousemove", x, y)
    xdotool("click", button_number)


class Events:
    """AT-SPI events of the given kinds, gathered while in use. A popup menu
    is no child of its application on the accessibility interface (Qt leaves
    popups out), but it announces itself the way a screen reader learns of
    it: by an event whose source is the menu."""

    def __init__(self, *kinds):
        self.kinds = kinds
        self.seen = []

    def _gather(self, event):
        self.seen.append((event.type, event.source))

    def __enter__(self):
        pyatspi.Registry.registerEventListener(self._gather, *self.kinds)
        return self

    def __exit__(self, *exc):
        pyatspi.Registry.deregisterEventListener(self._gather, *self.kinds)

    def pump(self):
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass

    def wait(self, predicate, timeout, what):
        """The first gathered event source that satisfies predicate."""
        def found():
            self.pump()
            for kind, source in self.seen:
                if predicate(kind, source):
                    return source
            return None
        return wait_for(found, timeout, what, interval=0.05)


def open_tray_menu(program, timeout=60):
    """Opens the program's tray menu with a right click on its tray icon (the
    window system: the icon is not on the accessibility interface) and answers
    the menu's accessible."""
    icon = wait_for(lambda: tray_icons("corvane"), timeout, "the program's tray icon")[0]
    x, y, width, height = icon
    end = time.monotonic() + timeout
    with Events("object:state-changed:showing") as events:
        while True:
            click_at(x + width // 2, y + height // 2, 3)
            try:
                return events.wait(
                    lambda kind, source: role(source) == pyatspi.ROLE_POPUP_MENU
                    and _safe(source.get_process_id) == program.pid and showing(source),
                    min(15, max(end - time.monotonic(), 1)), "the tray menu to show")
            except TimeoutError:
                # A click that Qt took for the close of an earlier popup: the
                # person clicks again.
                if time.monotonic() >= end:
                    raise


def close_tray_menu(menu, timeout=60):
    """Closes the tray menu as a person does, with a click beside it. (After
    Escape, Qt 6.4 takes the next click on the tray icon for the menu's close.)"""
    place = extents(menu)
    _, height = map(int, subprocess.run(
        ["xdotool", "getdisplaygeometry"], stdout=subprocess.PIPE, timeout=30,
        check=True).stdout.split())
    x, y = 1, height - 2
    windows = top_level_windows("corvane")
    if any(wx <= x < wx + ww and wy <= y < wy + wh for wx, wy, ww, wh in windows):
        raise AssertionError("no free place to click beside the tray menu")
    click_at(x, y)
    # Gone from the screen, not only from the accessibility interface.
    wait_for(lambda: place not in top_level_windows("corvane"), timeout,
             "the tray menu to close")


def children(accessible):
    count = _safe(lambda: accessible.childCount, 0)
    return [child for child in (_safe(lambda i=i: accessible.getChildAtIndex(i))
                                for i in range(count)) if child is not None]
