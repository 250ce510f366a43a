"""The story a person lives with the program, scene by scene (see harness.py)."""

import datetime
import filecmp
import os
import re
import signal
import stat
import urllib.parse

import pyatspi

import a11y
import desktop
from steps import BACKUP_TIMEOUT, WINDOW_TIMEOUT, Hopeless, check, log, step, wait_for

SIGN_IN = "Sign In - Corvane"
SIGN_IN_FAILED = "Sign In Failed"
WELCOME = "Welcome - Corvane"
BACKUP_STARTED = "Backup Started - Corvane"
CONTROL_PANEL = "Corvane Control Panel"
BACKED_UP = "You are backed up as of "
FAILED_UNREACHABLE = "Last backup failed: the service cannot be reached"
TRAY_ENTRIES = ["Open Control Panel", "Backup Now", "Restore Files", "Settings", "Help", "Quit"]


# ---- Signing in and setting the computer up --------------------------------

def sign_in(run, program, password):
    window = program.window(SIGN_IN, WINDOW_TIMEOUT)
    a11y.set_text(a11y.line_edit(window, "Login"), run.user)
    a11y.set_text(a11y.line_edit(window, "Password"), password)
    # A failed attempt opens a modal message box: a click, not the action.
    a11y.click(a11y.button(window, "Sign In"))
    return window


def heartbeat_gone_stale(run):
    """True once no instance counts as running: no heartbeat, or an old one."""
    path = os.path.join(run.corvane_home, "heartbeat.txt")
    return not os.path.exists(path) or run.heartbeat_age() >= 2.5


def sign_in_at_twice_the_scale(run):
    """The sign-in on a screen of twice the density, then closed with Escape,
    which ends the program before anything is set up."""
    with step("the sign-in window at twice the scale, closed with Escape"):
        program = run.start_program(scale=2)
        window = program.window(SIGN_IN, WINDOW_TIMEOUT)
        run.shot("sign-in-scale-2", window)
        a11y.wait_active(window)
        a11y.keys("Escape")
        run.wait_no_program(WINDOW_TIMEOUT, "the program to end with its sign-in closed")
        check(run.config_value("meta", "initialized") != "yes", "nothing was set up")
        wait_for(lambda: heartbeat_gone_stale(run), WINDOW_TIMEOUT, "the heartbeat to go stale")


def type_sign_in(window, user, password):
    """The keyboard alone: typing starts in the user name, Tab to the
    password, Enter signs in."""
    a11y.wait_active(window)
    a11y.wait_focused(a11y.line_edit(window, "Login"))
    a11y.type_text(user)
    a11y.keys("Tab")
    a11y.wait_focused(a11y.line_edit(window, "Password"))
    a11y.type_text(password)
    a11y.keys("Return")


def first_start(run):
    sign_in_at_twice_the_scale(run)
    with step("first start: the sign-in window"):
        program = run.start_program()
        window = program.window(SIGN_IN, WINDOW_TIMEOUT)
        run.shot("sign-in", window)

    with step("a wrong password, by keyboard: Sign In Failed, closed with Enter"):
        type_sign_in(window, run.user, run.wrong_password)
        box = program.window(SIGN_IN_FAILED, WINDOW_TIMEOUT)
        a11y.find(box, pyatspi.ROLE_LABEL, "Invalid credentials.")
        run.shot("sign-in-failed", box)
        a11y.wait_active(box)
        a11y.keys("Return")
        program.gone(SIGN_IN_FAILED)
        check(SIGN_IN in program.window_titles(), "the sign-in window stays open")

    with step("the right password typed over the wrong one: the welcome window"):
        # The field to correct has the focus, the wrong password selected.
        a11y.wait_active(window)
        a11y.wait_focused(a11y.line_edit(window, "Password"))
        a11y.type_text(run.password)
        a11y.keys("Return")
        welcome = program.window(WELCOME, WINDOW_TIMEOUT)
        check(a11y.label_text(welcome, "label_3") == "Welcome!", "a first welcome")
        check(a11y.label_text(welcome, "account_label") == "Account: " + run.user,
              "the welcome names the account")
        check(run.note_user_token(), "the sign-in stored a user token")
        run.shot("welcome", welcome)
    return program, welcome


def check_keep_alive(run, registered):
    """The desktop's autostart entry that brings the program back after a
    session start: written at set-up for the running program, gone at logout."""
    path = os.path.join(run.home, ".config", "autostart", "corvane.desktop")
    if not registered:
        check(not os.path.exists(path), "no autostart entry after the logout")
        return
    with open(path) as entry:
        lines = entry.read().splitlines()
    check("TryExec=" + os.path.realpath(run.program_path) in lines,
          "the autostart entry starts this program: %r" % lines)
    # Outside the program's home folder: the usual mode that the umask gives.
    mode = stat.S_IMODE(os.lstat(path).st_mode)
    check(mode == 0o644, "the autostart entry has the usual mode: %o" % mode)


def start_backing_up(run, program, welcome, keyboard=False):
    """Start Backing Up: the set-up, the backup-started dialog, the control
    panel. By keyboard, Enter presses the button each window starts on."""
    if keyboard:
        a11y.wait_active(welcome)
        a11y.wait_focused(a11y.button(welcome, "Start Backing Up"))
        a11y.keys("Return")
    else:
        a11y.click(a11y.button(welcome, "Start Backing Up"))
    started = program.window(BACKUP_STARTED, BACKUP_TIMEOUT)
    check(a11y.label_text(started, "label_3") == "Backup Started!", "the backup-started heading")
    check(run.config_value("meta", "initialized") == "yes", "the computer is set up")
    run.shot("backup-started", started)
    if keyboard:
        a11y.wait_active(started)
        a11y.keys("Return")
    else:
        a11y.press(a11y.button(started, "Close"))
    panel = program.window(CONTROL_PANEL, WINDOW_TIMEOUT)
    if keyboard:
        # The keyboard goes on in the control panel, on its main action.
        a11y.wait_active(panel)
        a11y.wait_focused(a11y.button(panel, "Backup Now"))
    check(len(run.computers()) == 1, "one computer on the service")
    run.computer()  # its repository password joins the secrets looked for
    check_keep_alive(run, True)
    return panel


def wait_backed_up(panel):
    """Waits until the control panel says the computer is backed up; answers
    the label's text."""
    return a11y.wait_label(panel, "last_backed_up_label", lambda text: text.startswith(BACKED_UP),
                           BACKUP_TIMEOUT, "the control panel to say the backup is done")


def wait_pass_end(run, panel):
    """Waits until the pass under way has ended: the status is Idle again and
    no engine of the program runs."""
    wait_for(lambda: a11y.label_text(panel, "current_status_label", 5) == "Idle"
             and not run.engine_processes(), BACKUP_TIMEOUT, "the pass to end", interval=0.25)
    return wait_backed_up(panel)


def wait_snapshot(run, count, what):
    """Waits until the repository holds `count` snapshots (their tags come
    later in the pass); answers the list."""
    def counted():
        snapshots = run.snapshots()
        if len(snapshots) > count:
            raise Hopeless("more snapshots than expected: %d" % len(snapshots))
        return snapshots if len(snapshots) == count else None
    return wait_for(counted, BACKUP_TIMEOUT, what, interval=1)


def first_backup(run, panel):
    with step("the first backup completes, tagged initial"):
        wait_snapshot(run, 1, "the first snapshot on the service")
        log("   " + wait_pass_end(run, panel))
        snapshots = run.snapshots()
        check(snapshots[0].get("tags") == ["initial"], "the first snapshot is tagged initial: %r"
              % snapshots[0].get("tags"))
        run.shot("control-panel-backed-up", panel)
    return snapshots


# ---- The tray ------------------------------------------------------------------

def tray_menu_entries(menu):
    return [a11y.name(item) for item in a11y.children(menu)
            if a11y.role(item) == pyatspi.ROLE_MENU_ITEM and a11y.name(item)]


def tray_menu(run, program):
    # The accessibility interface does not reach the tray icon: it is clicked
    # through the window system (xdotool); the menu it opens is read through
    # the accessibility events the menu sends when it shows.
    with step("the tray menu's entries"):
        menu = a11y.open_tray_menu(program, WINDOW_TIMEOUT)
        run.shot("tray-menu", menu)
        entries = tray_menu_entries(menu)
        # The version, the state line ("Last backup: today 14:05"), then the entries.
        check(entries[:1] == ["Version %s" % run.version] and entries[2:] == TRAY_ENTRIES
              and entries[1], "the tray menu's entries: %r" % entries)
        a11y.close_tray_menu(menu, WINDOW_TIMEOUT)


def closed_and_back_from_the_tray(run, program, panel):
    """Closing the control panel (what a window manager's close button sends)
    leaves the program in the tray, which says so once; a single click on the
    tray icon, as Linux desktops have it, brings the panel back."""
    with step("close the control panel: Corvane keeps running and says so; a click brings it back"):
        desktop.close_window(a11y.x_window(program, CONTROL_PANEL))
        a11y.wait_closed(panel, WINDOW_TIMEOUT, "the control panel to hide")
        check(program.alive(), "the program keeps running")
        wait_for(lambda: run.config_value("general", "close_hint_shown") == "yes",
                 WINDOW_TIMEOUT, "the hint that Corvane keeps running")
        # The tray's message is not on the accessibility interface: the
        # whole screen shows it beside the icon.
        run.shot("close-hint")
        x, y, width, height = wait_for(lambda: a11y.tray_icons("corvane"), WINDOW_TIMEOUT,
                                       "the program's tray icon")[0]
        a11y.click_at(x + width // 2, y + height // 2)
        a11y.wait_state(panel, pyatspi.STATE_SHOWING, WINDOW_TIMEOUT, "the control panel to show")
        a11y.wait_active(panel)


def tray_entry(program, text):
    """Opens the tray menu and clicks one of its entries."""
    menu = a11y.open_tray_menu(program, WINDOW_TIMEOUT)
    for item in a11y.children(menu):
        if a11y.name(item) == text:
            a11y.click(item)
            return
    raise AssertionError("the tray menu has no %r" % text)


def quit_program(run, program):
    with step("Quit from the tray: no process left, no lock in the repository"):
        tray_entry(program, "Quit")
        box = program.window("Quit Corvane?", WINDOW_TIMEOUT)
        run.shot("quit", box)
        a11y.press(a11y.button(box, "Yes"))
        run.wait_no_program(BACKUP_TIMEOUT, "the program and its engines to end")
        check(not run.locks(), "no lock left in the repository: %r" % run.locks())


# ---- Settings --------------------------------------------------------------------

def choose_folder(run, program, path, what):
    """Qt's own folder chooser, as a person uses it: the folder typed into its
    Directory field, then Choose."""
    chooser = program.window("Find Directory", WINDOW_TIMEOUT)
    a11y.set_text(a11y.line_edit(chooser, "Directory:"), path)
    run.shot(what, chooser, own=False)
    a11y.press(a11y.button(chooser, "Choose"))
    a11y.wait_closed(chooser, WINDOW_TIMEOUT, "the folder chooser to close")


def add_folder_in_settings(run, program, panel, folder):
    """The keyboard alone: the buttons' mnemonics (as the accessibility
    interface announces them), Ctrl+Tab to the tab, the folder typed into
    the chooser, Enter to save."""
    with step("Settings by keyboard: add a folder, save with Enter"):
        a11y.wait_active(panel)
        a11y.press_by_keyboard(a11y.button(panel, "Settings"))
        settings = program.window("Corvane Settings", WINDOW_TIMEOUT)
        a11y.wait_active(settings)
        run.shot("settings", settings)
        inclusions = a11y.find(settings, pyatspi.ROLE_LIST, "Inclusions", shown=False)

        def on_inclusions():
            if a11y.showing(inclusions):
                return True
            a11y.keys("ctrl+Tab")
            return False
        wait_for(on_inclusions, WINDOW_TIMEOUT, "the Inclusions tab", interval=0.5)
        a11y.press_by_keyboard(a11y.button(settings, "Add Folder"))
        chooser = program.window("Find Directory", WINDOW_TIMEOUT)
        a11y.wait_active(chooser)
        a11y.type_text(folder)
        run.shot("settings-choose-folder", chooser, own=False)
        a11y.keys("Return")
        a11y.wait_closed(chooser, WINDOW_TIMEOUT, "the folder chooser to close")
        a11y.find(inclusions, pyatspi.ROLE_LIST_ITEM, folder)
        run.shot("settings-folder-added", settings)
        # Save is the default button: Enter, wherever the focus went meanwhile.
        a11y.wait_active(settings)
        a11y.keys("Return")
        a11y.wait_closed(settings, WINDOW_TIMEOUT, "the settings to close")
        check(folder in run.config_value("inclusions", "paths").split(","),
              "the folder is saved among the inclusions")
        a11y.wait_active(panel)


# ---- Backups on demand ---------------------------------------------------------

def backup_now(run, program, panel, count, tag):
    with step("Backup Now: snapshot %d, tagged %s" % (count, tag)):
        a11y.press(a11y.button(panel, "Backup Now"))
        wait_snapshot(run, count, "snapshot %d" % count)
        wait_pass_end(run, panel)
        snapshots = run.snapshots()
        check(tag in (snapshots[-1].get("tags") or []), "the new snapshot is tagged %s: %r"
              % (tag, snapshots[-1].get("tags")))
        run.shot("control-panel-after-backup-now", panel)
    return snapshots


# ---- Restore ---------------------------------------------------------------------

def tree_cell(tree, text):
    return a11y.find(tree, pyatspi.ROLE_TABLE_CELL, text, timeout=WINDOW_TIMEOUT)


def expand_to(tree, root, names):
    """Opens the tree's folders from root down along names (each lazily
    filled on opening); answers the last one's cell."""
    cell = tree_cell(tree, root)
    for name in names:
        if not a11y.states(cell).contains(pyatspi.STATE_EXPANDED):
            # The branch arrow, left of the cell.
            a11y.click(cell, dx=-10)
            a11y.wait_state(cell, pyatspi.STATE_EXPANDED, WINDOW_TIMEOUT,
                            "%r to open" % a11y.name(cell))
        cell = tree_cell(tree, name)
    return cell


def restore_one_file(run, program, panel, original, target):
    """Restores `original` (a file in a sub-folder of the home) into the new,
    empty folder `target`, found by typing part of its name: the copy there
    is byte-identical, and Open Folder opens the folder it landed in."""
    with step("Restore Files: password verification"):
        a11y.click(a11y.button(panel, "Restore Files"))
        verify = program.window("Verification Required", WINDOW_TIMEOUT)
        check(a11y.label_text(verify, "heading_label") == "Enter your password to continue.",
              "the verification asks for the password")
        a11y.set_text(a11y.line_edit(verify, "Password"), run.password)
        run.shot("verification", verify)
        a11y.click(a11y.button(verify, "Continue"))

    name = os.path.basename(original)
    with step("the tree opens at the home folder; find %s by part of its name" % name):
        dialog = program.window("Restore Files - Corvane", BACKUP_TIMEOUT)
        tree = a11y.find(dialog, pyatspi.ROLE_TREE, "Files to restore")
        # The backed-up folder is open: the person's own folders show at once.
        home = tree_cell(tree, os.path.basename(run.home))
        check(a11y.states(home).contains(pyatspi.STATE_EXPANDED), "the home folder is open")
        tree_cell(tree, "Documents")
        run.shot("restore-tree", dialog)
        # Typed as a person types, into the field under the pointer.
        a11y.click(a11y.line_edit(dialog, "Find by name"))
        a11y.xdotool("type", "--delay", 80, name[:4])
        found = a11y.find(dialog, pyatspi.ROLE_TREE, "Found files and folders",
                          timeout=WINDOW_TIMEOUT)
        cell = a11y.find(found, pyatspi.ROLE_TABLE_CELL, name, timeout=WINDOW_TIMEOUT)
        # Each match with its folder, in the next cell.
        a11y.find(found, pyatspi.ROLE_TABLE_CELL, os.path.dirname(original))
        a11y.click(cell, dx=9)
        a11y.wait_state(cell, pyatspi.STATE_CHECKED, WINDOW_TIMEOUT, "the match to be ticked")
        run.shot("restore-find", dialog)
        # Escape in the field empties it: the tree is back, the file ticked
        # in it. (The tick moved the focus to the list, where Escape would
        # close the dialog.)
        a11y.click(a11y.line_edit(dialog, "Find by name"))
        a11y.xdotool("key", "Escape")
        a11y.wait_closed(found, WINDOW_TIMEOUT, "the matches to give way to the tree")
        cell = expand_to(tree, os.path.basename(run.home),
                         os.path.relpath(original, run.home).split("/"))
        check(a11y.checked(cell), "the match ticked is ticked in the tree")

    with step("restore into a new folder, then open it"):
        a11y.click(a11y.button(dialog, "Restore To"))
        choose_folder(run, program, target, "restore-choose-folder")
        box = program.window("Start Restore?", WINDOW_TIMEOUT)
        question = "What will be restored: 1 file.\n\nYou are about to restore to %s." % target
        labels = [a11y.name(a) for a in a11y.descendants(
            box, lambda a: a11y.role(a) == pyatspi.ROLE_LABEL)]
        check(any(text.startswith(question) for text in labels),
              "the question says what it restores, and where: %r" % labels)
        run.shot("restore-confirm", box)
        a11y.press(a11y.button(box, "Yes"))
        done = program.window("Restore Complete", BACKUP_TIMEOUT)
        a11y.find(done, pyatspi.ROLE_LABEL, "Your files have been restored to " + target)
        run.shot("restore-complete", done)
        a11y.press(a11y.button(done, "Open Folder"))
        program.window("Restore Files - Corvane", WINDOW_TIMEOUT)
        restored = [os.path.join(folder, file_name) for folder, _, names in os.walk(target)
                    for file_name in names]
        check(len(restored) == 1, "one file restored: %r" % restored)
        check(filecmp.cmp(original, restored[0], shallow=False),
              "the restored file is byte-identical")
        log("   restored as " + os.path.relpath(restored[0], target))
        # The folder it landed in, under the target's copy of the original path.
        opened = wait_for(run.opened, WINDOW_TIMEOUT, "the desktop to be asked to open a folder")
        landed = urllib.parse.urlsplit(opened[-1])
        check(landed.scheme == "file"
              and urllib.parse.unquote(landed.path) == os.path.dirname(restored[0]),
              "Open Folder opens the folder the file landed in: %r" % opened)
        # Escape closes the dialog, as a keyboard user closes it: the box gave
        # the keyboard back to it, there being no window manager to do so.
        a11y.wait_active(dialog)
        a11y.keys("Escape")
        a11y.wait_closed(dialog, WINDOW_TIMEOUT, "the restore window to close")


# ---- Logout and the way back ---------------------------------------------------

def logout_and_back(run, program, panel):
    computer_id = run.config_value("meta", "computer_id")
    count = len(run.snapshots())
    with step("Logout: the program relaunches itself"):
        a11y.click(a11y.button(panel, "Logout"))
        box = program.window("Logout", WINDOW_TIMEOUT)
        run.shot("logout", box)
        a11y.press(a11y.button(box, "Yes"))
        program = run.wait_relaunched(program.pid, BACKUP_TIMEOUT)
        window = program.window(SIGN_IN, WINDOW_TIMEOUT)
        check_keep_alive(run, False)
        run.shot("sign-in-after-logout", window)

    with step("sign-in again: Welcome back!"):
        sign_in(run, program, run.password)
        welcome = program.window(WELCOME, WINDOW_TIMEOUT)
        check(a11y.label_text(welcome, "label_3") == "Welcome back!", "a welcome back")
        run.note_user_token()
        run.shot("welcome-back", welcome)

    with step("Start Backing Up continues the same computer"):
        panel = start_backing_up(run, program, welcome)
        check(run.config_value("meta", "computer_id") == computer_id,
              "the same computer as before")
        # Its next backup goes into the same repository.
        wait_snapshot(run, count + 1, "the backup after the sign-in")
        wait_pass_end(run, panel)
    return program, panel


# ---- Killed in the middle of a backup -------------------------------------------

def start_again(run, scale=1):
    """Starts the set-up program again at once after the last instance has
    gone: its instance lock went with it (a killed one's too), and a heartbeat
    it left, however fresh, keeps no start away."""
    check(run.heartbeat_age() < 60, "the last instance left a recent heartbeat")
    program = run.start_program(scale=scale)
    return program, program.window(CONTROL_PANEL, WINDOW_TIMEOUT)


def at_twice_the_scale(run):
    """The control panel and the tray on a screen of twice the density; the
    program then ends as a desktop's log-out ends it (SIGTERM)."""
    with step("the control panel and the tray menu at twice the scale"):
        program, panel = start_again(run, scale=2)
        wait_pass_end(run, panel)
        run.shot("control-panel-scale-2", panel)
        menu = a11y.open_tray_menu(program, WINDOW_TIMEOUT)
        run.shot("tray-menu-scale-2", menu)
        run.shot("tray-scale-2")
        os.kill(program.pid, signal.SIGTERM)
        run.wait_no_program(BACKUP_TIMEOUT, "the program and its engines to end")


def config_items(run):
    """The configuration's values, the housekeeping dates left out."""
    config = run.config()
    return {(section, key): value for section in config.sections()
            for key, value in config.items(section) if section != "maintenance"}


def killed_mid_backup(run):
    """SIGKILL for the program while its engine backs up: the engine dies on
    its broken output pipe and leaves its lock in the repository. The next
    start is not refused, its pass succeeds over the dead engine's lock, and
    the configuration is whole."""
    with step("SIGKILL in the middle of a backup"):
        # Enough new data that the engine is still at work when it is killed.
        big = os.path.join(run.home, "Videos", "holiday.bin")
        os.makedirs(os.path.dirname(big), exist_ok=True)
        with open(big, "wb") as written:
            for _ in range(160):
                written.write(os.urandom(1 << 20))
        before = config_items(run)
        count = len(run.snapshots())
        # A start of the set-up program begins with a pass.
        program, panel = start_again(run)
        wait_for(lambda: run.engine_processes(arguments="backup"), BACKUP_TIMEOUT,
                 "the engine's backup to start")
        # How far it is, as a screen reader reads it: a share of the bytes read.
        shown = a11y.wait_label(panel, "backup_progress_label",
                                lambda text: re.search(r"\d+\s?%", text or ""),
                                BACKUP_TIMEOUT, "the backup's progress with a percentage")
        log("   progress shown: %s" % shown)
        run.shot("control-panel-backing-up", panel)
        wait_for(run.locks, BACKUP_TIMEOUT, "the engine's lock in the repository")
        os.kill(program.pid, signal.SIGKILL)
        run.wait_no_program(WINDOW_TIMEOUT, "the killed program and its engine to be gone")
        stale = run.locks()
        check(stale, "the dead engine left its lock in the repository")
        check(len(run.snapshots()) == count, "the killed backup made no snapshot")
        log("   left behind: %d lock(s)" % len(stale))

    with step("started again: not refused, the next pass succeeds"):
        program, panel = start_again(run)
        wait_snapshot(run, count + 1, "the pass after the kill")
        wait_pass_end(run, panel)
        check(not run.locks(), "the dead engine's lock is gone: %r" % run.locks())
        check(config_items(run) == before, "nothing in the configuration was lost")
        run.shot("control-panel-after-the-kill", panel)
    return program, panel


# ---- The service away, and back -------------------------------------------------

def outage_and_recovery(run):
    """The service stops: Backup Now fails, and the panel and one desktop
    notification say so in words while "You are backed up as of" keeps naming
    the last good pass. The service comes back: the next pass succeeds, the
    failure is gone from the panel and one notification says so."""
    with step("the service stops: Backup Now fails, the panel and a notification say why"):
        # A start of the set-up program begins with a pass: it ends first.
        count = len(run.snapshots())
        program, panel = start_again(run)
        wait_snapshot(run, count + 1, "the pass of the start")
        backed_up = wait_pass_end(run, panel)
        told = len(run.notification_daemon.notifications())
        run.service.stop()
        a11y.press(a11y.button(panel, "Backup Now"))
        a11y.wait_label(panel, "current_status_label", lambda text: text == FAILED_UNREACHABLE,
                        BACKUP_TIMEOUT, "the panel to show the failure")
        check(a11y.label_text(panel, "last_backed_up_label") == backed_up,
              "the last good pass is still named: %r"
              % a11y.label_text(panel, "last_backed_up_label"))
        sent = wait_for(lambda: run.notification_daemon.notifications()[told:], WINDOW_TIMEOUT,
                        "the failure's notification")
        check(len(sent) == 1 and '"Backups are failing: the service cannot be reached"' in sent[0]
              and "warning.png" in sent[0], "one notification of the failure: %r" % sent)
        run.shot("control-panel-failed", panel)
        run.shot("desktop-failed")

    with step("the service is back: Backup Now succeeds, the recovery is told"):
        count = len(run.notification_daemon.notifications())
        run.service.start()
        snapshots = len(run.snapshots())
        a11y.press(a11y.button(panel, "Backup Now"))
        wait_snapshot(run, snapshots + 1, "the snapshot of the pass after the outage")
        wait_pass_end(run, panel)
        sent = wait_for(lambda: run.notification_daemon.notifications()[count:], WINDOW_TIMEOUT,
                        "the recovery's notification")
        check(len(sent) == 1 and '"Backups work again"' in sent[0],
              "one notification of the recovery: %r" % sent)
        run.shot("control-panel-recovered", panel)
    return program


# ---- Secrets -------------------------------------------------------------------

def secrets_of_the_run(run):
    """Every secret the run used, by kind. A token "id|secret" is also looked
    for by its secret part alone."""
    found = {
        "account password": {run.password, run.wrong_password},
        "repository password": set(run.repository_passwords),
        "user token": set(run.user_tokens),
        "application token": {run.app_token},
    }
    for kind in ("user token", "application token"):
        found[kind] |= {token.split("|", 1)[1] for token in found[kind] if "|" in token}
    return found


def without_auth_token(data):
    """A configuration file without its auth_token line: the one place the user
    token is meant to be kept."""
    return b"\n".join(line for line in data.split(b"\n")
                      if line.split(b"=", 1)[0].strip() != b"auth_token")


def written_files(run):
    """Every file under the home folder, and what the program printed."""
    for folder, _, files in os.walk(run.home):
        for file_name in files:
            path = os.path.join(folder, file_name)
            if not os.path.islink(path) and os.path.isfile(path):
                yield path
    for file_name in sorted(os.listdir(run.logs)):
        if file_name.startswith("program-"):
            yield os.path.join(run.logs, file_name)


def scan_for_secrets(run):
    with step("no secret in any file the program wrote"):
        wanted = secrets_of_the_run(run)
        check(all(wanted.values()), "every kind of secret was seen: %r"
              % {kind: len(values) for kind, values in wanted.items()})
        leaks = []
        scanned = 0
        for path in written_files(run):
            with open(path, "rb") as opened:
                data = opened.read()
            if path.endswith(".ini"):
                data = without_auth_token(data)
            scanned += 1
            for kind, values in wanted.items():
                if any(value.encode() in data for value in values):
                    leaks.append("%s in %s" % (kind, path))
        log("   %d files scanned" % scanned)
        # The scan sees what it looks for: the configuration does hold the
        # user token, on the one line left out above.
        with open(os.path.join(run.corvane_home, "config.ini"), "rb") as config:
            held = config.read()
        check(any(token.encode() in held for token in wanted["user token"]),
              "the configuration holds the user token")
        check(not leaks, "secrets found: " + "; ".join(leaks))


def not_private(run):
    """What under the program's home folder others could read or enter, as
    "path: mode": folders must be 0700, files 0600, anything else give nothing
    to group or others. Links are not followed, and the engine's cache folder
    is looked at but not what the engine keeps in it (with modes of its own,
    closed by the folders above)."""
    cache = os.path.join(run.corvane_home, "cache")
    found = []
    for folder, folders, files in os.walk(run.corvane_home):
        if folder == cache:
            folders[:] = []
            files = []
        for name in folders + files:
            path = os.path.join(folder, name)
            status = os.lstat(path)
            mode = stat.S_IMODE(status.st_mode)
            if stat.S_ISLNK(status.st_mode):
                continue
            if stat.S_ISDIR(status.st_mode):
                fine = mode == 0o700
            elif stat.S_ISREG(status.st_mode):
                fine = mode == 0o600
            else:
                fine = mode & 0o7077 == 0
            if not fine:
                found.append("%s: %o" % (path, mode))
    mode = stat.S_IMODE(os.stat(run.corvane_home).st_mode)
    if mode != 0o700:
        found.append("%s: %o" % (run.corvane_home, mode))
    return found


def check_modes(run):
    with step("everything in the program's home folder is the user's alone"):
        found = not_private(run)
        check(not found, "open to others: " + "; ".join(found))
        # The home folder seeded under the umask 022 was closed at the first
        # start, and that was said once.
        logs = os.path.join(run.corvane_home, "logs")
        said = []
        for file_name in sorted(os.listdir(logs)):
            if file_name.startswith("general-"):
                with open(os.path.join(logs, file_name), errors="replace") as log_file:
                    said += [line.rstrip() for line in log_file
                             if " was open to other users: " in line]
        check(len(said) == 1 and " WARNING The home folder " + run.corvane_home in said[0]
              and "1 folder(s) and 1 file(s) made private" in said[0],
              "the tightening logged once: %r" % said)


def no_error_logged(run):
    with step("no error in the program's logs"):
        logs = os.path.join(run.corvane_home, "logs")
        errors = []
        for file_name in sorted(os.listdir(logs)):
            with open(os.path.join(logs, file_name), errors="replace") as log_file:
                errors += [line.rstrip() for line in log_file
                           if " ERROR " in line or " CRITICAL " in line]
        check(not errors, "errors logged on a good day: %s" % "; ".join(errors[:10]))


# ---- The whole story -------------------------------------------------------------

def seed_home(run):
    """A person's few files (the home folder is what a set-up backs up) and
    a folder beside the home; answers that folder."""
    files = {
        "Documents/letters/letter.txt": b"Dear reader,\nthis letter is kept safe.\n",
        "Documents/notes.txt": b"notes\n",
        "Pictures/sunset.png": os.urandom(20000),
    }
    for relative, data in files.items():
        path = os.path.join(run.home, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as written:
            written.write(data)
    # Debug logging, set by hand as the configuration allows (with this
    # configuration's maintenance day, today): the program then logs all it
    # can, and the secrets scan reads all of it. Made under the umask 022, the
    # folder and the file are open to all until the program closes them.
    os.makedirs(run.corvane_home)
    with open(os.path.join(run.corvane_home, "config.ini"), "w") as config:
        config.write("[maintenance]\ndebug_level = DEBUG\ninterval_days = 7\ndate = %s\n"
                     % datetime.date.today().isoformat())
    # A folder beside the home, for the settings to add.
    shared = os.path.join(run.work, "Shared")
    os.makedirs(os.path.join(shared, "music"))
    with open(os.path.join(shared, "music", "song.ogg"), "wb") as written:
        written.write(os.urandom(30000))
    return shared


def tell_the_story(run):
    shared = seed_home(run)
    program, welcome = first_start(run)
    with step("Start Backing Up by keyboard: backup started, the control panel"):
        panel = start_backing_up(run, program, welcome, keyboard=True)
        run.shot("control-panel", panel)
    snapshots = first_backup(run, panel)
    tray_menu(run, program)
    closed_and_back_from_the_tray(run, program, panel)
    add_folder_in_settings(run, program, panel, shared)
    backup_now(run, program, panel, len(snapshots) + 1, "paths_change")
    # A new folder, made beforehand as in a file manager.
    target = os.path.join(run.home, "Restored files")
    os.makedirs(target)
    restore_one_file(run, program, panel,
                     os.path.join(run.home, "Documents", "letters", "letter.txt"), target)
    program, panel = logout_and_back(run, program, panel)
    quit_program(run, program)
    program, panel = killed_mid_backup(run)
    quit_program(run, program)
    at_twice_the_scale(run)
    no_error_logged(run)
    program = outage_and_recovery(run)
    quit_program(run, program)
    scan_for_secrets(run)
    check_modes(run)
