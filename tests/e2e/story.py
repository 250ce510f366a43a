"""The story a person lives with the program, scene by scene (see harness.py)."""

import datetime
import filecmp
import os
import signal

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
TRAY_ENTRIES = ["Open Control Panel", "Restore Files", "Settings", "Help", "Quit"]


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
        check(entries[:1] == ["Version %s" % run.version] and entries[1:] == TRAY_ENTRIES,
              "the tray menu's entries: %r" % entries)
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
    empty folder `target`: the copy there is byte-identical."""
    with step("Restore Files: password verification"):
        a11y.click(a11y.button(panel, "Restore Files"))
        verify = program.window("Verification Required", WINDOW_TIMEOUT)
        check(a11y.label_text(verify, "heading_label") == "Enter your password to continue.",
              "the verification asks for the password")
        a11y.set_text(a11y.line_edit(verify, "Password"), run.password)
        run.shot("verification", verify)
        a11y.click(a11y.button(verify, "Continue"))

    with step("the tree: tick one file in a sub-folder"):
        dialog = program.window("Restore Files - Corvane", BACKUP_TIMEOUT)
        tree = a11y.find(dialog, pyatspi.ROLE_TREE, "Files to restore")
        computer_name = run.config_value("general", "computer_name")
        parts = original.strip("/").split("/")
        cell = expand_to(tree, computer_name, parts)
        # The check box, at the cell's left edge.
        a11y.click(cell, dx=9)
        a11y.wait_state(cell, pyatspi.STATE_CHECKED, WINDOW_TIMEOUT, "the file to be ticked")
        run.shot("restore-tree", dialog)

    with step("restore into a new folder"):
        a11y.click(a11y.button(dialog, "Restore To"))
        choose_folder(run, program, target, "restore-choose-folder")
        box = program.window("Start Restore?", WINDOW_TIMEOUT)
        run.shot("restore-confirm", box)
        a11y.press(a11y.button(box, "Yes"))
        done = program.window("Restore Complete", BACKUP_TIMEOUT)
        run.shot("restore-complete", done)
        a11y.press(a11y.button(done, "OK"))
        program.window("Restore Files - Corvane", WINDOW_TIMEOUT)
        restored = [os.path.join(folder, name) for folder, _, names in os.walk(target)
                    for name in names]
        check(len(restored) == 1, "one file restored: %r" % restored)
        check(filecmp.cmp(original, restored[0], shallow=False),
              "the restored file is byte-identical")
        log("   restored as " + os.path.relpath(restored[0], target))
        # Escape closes the dialog, as a keyboard user closes it; the key goes
        # to the window under the pointer, there being no window manager.
        a11y.click(dialog, dx=2, dy=2)
        a11y.xdotool("key", "Escape")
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
    """Starts the set-up program again, as a person would after it ended: a
    start within two seconds of the last heartbeat counts as a second
    instance and is refused, and a person is slower than that."""
    wait_for(lambda: run.heartbeat_age() >= 2.5, WINDOW_TIMEOUT, "the heartbeat to go stale")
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
        program, _ = start_again(run)
        wait_for(lambda: run.engine_processes(arguments="backup"), BACKUP_TIMEOUT,
                 "the engine's backup to start")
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
    # can, and the secrets scan reads all of it.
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
    scan_for_secrets(run)
