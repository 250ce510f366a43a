"""Waiting, checking and telling what happens, for every part of the run."""

import contextlib
import time

# Waits are generous: CI runs the suite on two busy cores.
WINDOW_TIMEOUT = 120
BACKUP_TIMEOUT = 300


def log(text):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), text), flush=True)


@contextlib.contextmanager
def step(text):
    log("-> " + text)
    start = time.monotonic()
    yield
    log("   done in %.1f s" % (time.monotonic() - start))


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class Hopeless(Exception):
    """Raised inside a wait when what is waited for can no longer come."""


def wait_for(predicate, timeout, what, interval=0.1):
    """Polls predicate until it answers something true; returns that answer.
    An exception from predicate counts as "not yet" (what it asks about may
    not be there yet), but Hopeless ends the wait."""
    end = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            answer = predicate()
        except Hopeless:
            raise
        except Exception as error:
            answer, last_error = None, error
        if answer:
            return answer
        if time.monotonic() >= end:
            raise TimeoutError("timed out after %.0f s waiting for %s%s" % (
                timeout, what, "" if last_error is None else " (last: %r)" % (last_error,)))
        time.sleep(interval)
