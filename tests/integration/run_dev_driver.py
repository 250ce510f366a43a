#!/usr/bin/python3
"""Acts on one instance of the program that scripts/run-dev started, through
the accessibility interface, for tests/integration/test_run_dev.cpp.

    run_dev_driver.py logout PID
        In the control panel: Logout, and Yes to the question.
    run_dev_driver.py sign-in PID USER PASSWORD
        In the sign-in window: the account, Sign In; ends once the welcome
        window is shown (status 0), or with status 1 and the reason."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import a11y  # noqa: E402
from steps import WINDOW_TIMEOUT, wait_for  # noqa: E402


def logout(pid):
    program = a11y.Program(pid)
    panel = program.window("Corvane Control Panel", WINDOW_TIMEOUT)
    a11y.click(a11y.button(panel, "Logout"))
    box = program.window("Logout", WINDOW_TIMEOUT)
    a11y.press(a11y.button(box, "Yes"))


def sign_in(pid, user, password):
    program = a11y.Program(pid)
    window = program.window("Sign In - Corvane", WINDOW_TIMEOUT)
    a11y.set_text(a11y.line_edit(window, "Login"), user)
    a11y.set_text(a11y.line_edit(window, "Password"), password)
    a11y.click(a11y.button(window, "Sign In"))
    shown = wait_for(lambda: [title for title in program.window_titles()
                              if title in ("Welcome - Corvane", "Sign In Failed")],
                     WINDOW_TIMEOUT, "the sign-in's answer")
    if "Welcome - Corvane" not in shown:
        sys.exit("the sign-in failed: %s" % shown)


def main():
    command, pid = sys.argv[1], int(sys.argv[2])
    if command == "logout":
        logout(pid)
    elif command == "sign-in":
        sign_in(pid, sys.argv[3], sys.argv[4])
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
