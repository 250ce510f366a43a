"""The story a person lives with the program, step by step (see harness.py)."""

import os

import pyatspi

import a11y
from steps import BACKUP_TIMEOUT, WINDOW_TIMEOUT, check, log, step, wait_for

SIGN_IN = "Sign In - Corvane"
SIGN_IN_FAILED = "Sign In Failed"
WELCOME = "Welcome - Corvane"
BACKUP_STARTED = "Backup Started - Corvane"


def sign_in(run, program, password):
    window = program.window(SIGN_IN, WINDOW_TIMEOUT)
    a11y.set_text(a11y.line_edit(window, "Login"), run.user)
    a11y.set_text(a11y.line_edit(window, "Password"), password)
    # A failed attempt opens a modal message box.
    a11y.click(a11y.button(window, "Sign In"))
    return window


def first_start(run):
    with step("first start: the sign-in window"):
        program = run.start_program()
        window = program.window(SIGN_IN, WINDOW_TIMEOUT)
        run.shot("sign-in", window)

    with step("a wrong password: Sign In Failed"):
        sign_in(run, program, run.wrong_password)
        box = program.window(SIGN_IN_FAILED, WINDOW_TIMEOUT)
        a11y.find(box, pyatspi.ROLE_LABEL, "Invalid credentials.")
        run.shot("sign-in-failed", box)
        a11y.press(a11y.button(box, "OK"))
        program.gone(SIGN_IN_FAILED)
        check(SIGN_IN in program.window_titles(), "the sign-in window stays open")

    with step("the right password: the welcome window"):
        sign_in(run, program, run.password)
        welcome = program.window(WELCOME, WINDOW_TIMEOUT)
        check(a11y.label_text(welcome, "label_3") == "Welcome!", "a first welcome")
        check(a11y.label_text(welcome, "account_label") == "Account: " + run.user,
              "the welcome names the account")
        check(run.note_user_token(), "the sign-in stored a user token")
        run.shot("welcome", welcome)
    return program, welcome




CONTROL_PANEL = "Corvane Control Panel"
BACKED_UP = "You are backed up as of "


def start_backing_up(run, program, welcome):
    """Start Backing Up: the set-up, the backup-started dialog, the control panel."""
    a11y.click(a11y.button(welcome, "Start Backing Up"))
    started = program.window(BACKUP_STARTED, BACKUP_TIMEOUT)
    check(a11y.label_text(started, "label_3") == "Backup Started!", "the backup-started heading")
    run.shot("backup-started", started)
    a11y.press(a11y.button(started, "Close"))
    panel = program.window(CONTROL_PANEL, WINDOW_TIMEOUT)
    return panel


def wait_backed_up(panel, after=None):
    """Waits until the control panel says the computer is backed up; answers
    the label's text (another than `after` when given)."""
    return a11y.wait_label(
        panel, "last_backed_up_label",
        lambda text: text.startswith(BACKED_UP) and text != after, BACKUP_TIMEOUT,
        "the control panel to say the backup is done")


TRAY_ENTRIES = ["Open Control Panel", "Restore Files", "Settings", "Help", "Quit"]


def tray_menu_entries(menu):
    return [a11y.name(item) for item in a11y.children(menu)
            if a11y.role(item) == pyatspi.ROLE_MENU_ITEM and a11y.name(item)]


def tray_entry(program, text):
    """Opens the tray menu and clicks one of its entries."""
    menu = a11y.open_tray_menu(program, WINDOW_TIMEOUT)
    for item in a11y.children(menu):
        if a11y.name(item) == text:
            a11y.click(item)
            return
    raise AssertionError("the tray menu has no %r" % text)


def quit_program(run, program):
    """Quit from the tray menu, confirmed: nothing of the program is left."""
    tray_entry(program, "Quit")
    box = program.window("Quit Corvane?", WINDOW_TIMEOUT)
    run.shot("quit", box)
    a11y.press(a11y.button(box, "Yes"))
    run.wait_no_program(BACKUP_TIMEOUT, "the program and its engine to end")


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


def scan_for_secrets(run):
    with step("no secret in any file the program wrote"):
        wanted = secrets_of_the_run(run)
        check(all(wanted.values()), "every kind of secret was seen: %r"
              % {kind: len(values) for kind, values in wanted.items()})
        leaks = []
        scanned = 0
        for folder, _, files in os.walk(run.home):
            for file_name in files:
                path = os.path.join(folder, file_name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as opened:
                    data = opened.read()
                if file_name.endswith(".ini"):
                    data = without_auth_token(data)
                scanned += 1
                for kind, values in wanted.items():
                    if any(value.encode() in data for value in values):
                        leaks.append("%s in %s" % (kind, os.path.relpath(path, run.home)))
        log("   %d files scanned" % scanned)
        # The scan sees what it looks for: the configuration does hold the
        # user token, on the one line left out above.
        with open(os.path.join(run.corvane_home, "config.ini"), "rb") as config:
            held = config.read()
        check(any(token.encode() in held for token in wanted["user token"]),
              "the configuration holds the user token")
        check(not leaks, "secrets found: " + "; ".join(leaks))


def tell_the_story(run):
    program, welcome = first_start(run)
    with step("Start Backing Up: the computer is set up"):
        a11y.click(a11y.button(welcome, "Start Backing Up"))
        a11y.wait_closed(welcome, BACKUP_TIMEOUT, "the set-up to end")
        check(run.config_value("meta", "initialized") == "yes", "the computer is set up")
        check(len(run.computers()) == 1, "one computer on the service")
        run.computer()
    scan_for_secrets(run)
