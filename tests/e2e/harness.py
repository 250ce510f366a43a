#!/usr/bin/python3
"""The real program end to end, driven from outside as a person would.

The program runs on a virtual display with a tray host, inside a private D-Bus
session whose Secret Service (gnome-keyring) holds its credentials, against
the development service and the real engine, in a throwaway home folder. It
is reached only through the desktop's accessibility interface (AT-SPI):
windows by title, controls by accessible name and role, labels by accessible
description. The tray icon and its menu are not on that interface: for them
the window system is used (xwininfo finds the icon, xdotool clicks it).

One run tells the whole story: first start, a failed and a good sign-in, the
computer's set-up and first backup, the tray menu, a folder added in the
settings and the backup that follows, a restore of one file, a logout with
the program's relaunch and a sign-in that continues the same computer, the
quit. Then the program is killed in the middle of a backup and started again,
and every file it wrote is searched for the secrets of the run.

Usage: harness.py --build BUILD --shots DIR --logs DIR [--uninstalled] [--keep]
The build is installed into a throwaway prefix (cmake --install, the layout of
the Debian package: /usr/bin/corvane, /usr/lib/corvane/ with the assets and
the engine) and the installed program is run; --uninstalled runs BUILD/app/
corvane instead. The development service comes from the build. Screenshots of
every window on the way go to the shots folder, the program's logs and output
and the service's to the logs folder (both emptied first). --keep keeps the
throwaway folders (home, service data, installation) for a look."""

import argparse
import configparser
import contextlib
import ctypes
import os
import secrets
import shlex
import shutil
import signal
import string
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import desktop  # noqa: E402
import repository  # noqa: E402
from steps import check, log, wait_for  # noqa: E402

# a11y and story are imported inside the session only: on import they reach
# for the session's accessibility bus.

USER = "e2e-person"
PR_SET_CHILD_SUBREAPER = 36


def random_text(length, alphabet=string.ascii_letters + string.digits):
    return "".join(secrets.choice(alphabet) for _ in range(length))


# ---- Outside the session: the display, then the session itself -------------

def run_outside(args):
    """Starts the virtual display and runs this script again inside a private
    D-Bus session on it: DISPLAY must be set before the session starts, so
    that the accessibility bus it activates can reach the display."""
    work = tempfile.mkdtemp(prefix="corvane-e2e-")
    display = desktop.VirtualDisplay()
    status = 1
    try:
        display.start()
        session_home = os.path.join(work, "session")
        runtime = os.path.join(work, "runtime")
        os.makedirs(session_home)
        os.makedirs(runtime, mode=0o700)
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("DBUS_", "QT_", "CORVANE_", "XDG_", "GNOME_KEYRING",
                                      "SSH_AUTH", "AT_SPI", "WAYLAND"))}
        env.update(DISPLAY=display.name, HOME=session_home, XDG_RUNTIME_DIR=runtime,
                   E2E_WORK=work)
        # The session is a process group of its own: a run that is stopped
        # (ctest's time-out, Ctrl+C) ends everything in it.
        session = subprocess.Popen(
            ["dbus-run-session", "--", sys.executable, os.path.abspath(sys.argv[0]), "--inside",
             "--build", args.build, "--shots", args.shots, "--logs", args.logs]
            + (["--keep"] if args.keep else []) + (["--uninstalled"] if args.uninstalled else []),
            env=env, start_new_session=True)

        def stop_session(number, _frame):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(session.pid, signal.SIGTERM)
            signal.signal(number, signal.SIG_DFL)

        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, stop_session)
        status = session.wait()
    finally:
        display.stop()
        if args.keep or status != 0:
            log("work folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return status


# ---- Inside the session ------------------------------------------------------

def start_time(pid):
    """When the process started (clock ticks since boot), None when there is
    no such process: with the pid, it names one process even if the pid is
    taken again later."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


class Run:
    """What one run knows: its folders, its secrets, the service, the program."""

    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.work = os.environ["E2E_WORK"]
        if args.uninstalled:
            self.program_path = os.path.join(self.build, "app", "corvane")
            program_dir = os.path.dirname(self.program_path)
        else:
            prefix = os.path.join(self.work, "root", "usr")
            installed = subprocess.run(
                ["cmake", "--install", self.build, "--prefix", prefix],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
            check(installed.returncode == 0, "the build installs: "
                  + installed.stdout.decode(errors="replace")[-2000:])
            self.program_path = os.path.join(prefix, "bin", "corvane")
            program_dir = os.path.join(prefix, "lib", "corvane")
        self.engine = os.path.join(program_dir, "bin", "corvane.exe")
        self.devservice = os.path.join(self.build, "app", "corvane-devservice")
        self.shots = os.path.abspath(args.shots)
        self.logs = os.path.abspath(args.logs)
        for folder in (self.shots, self.logs):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
        self.home = os.path.join(self.work, "home")
        self.corvane_home = os.path.join(self.home, ".corvane")
        self.service_data = os.path.join(self.work, "service")
        os.makedirs(self.home)
        self.user = USER
        self.shot_number = 0
        self.password = "pw-" + random_text(20)
        self.wrong_password = "wrong-" + random_text(20)
        self.app_token = "7|" + random_text(48)
        self.user_tokens = set()
        self.user_token = None
        self.computer_id = None
        self.repository_passwords = set()
        self.service = None
        self.tray = None
        self.notification_daemon = None
        self.program = None  # the a11y.Program of the running instance
        self.process = None  # our own child, while the first instance runs
        self.started_pids = []
        self.starts = 0
        self.known_processes = {}  # pid: start time
        # The desktop's opener (xdg-open, which Qt's openUrl starts for a
        # folder) is one that notes what it was asked to open, one line each.
        self.opened_log = os.path.join(self.work, "opened.txt")
        self.opener_bin = os.path.join(self.work, "opener")
        os.makedirs(self.opener_bin)
        opener = os.path.join(self.opener_bin, "xdg-open")
        with open(opener, "w") as script:
            script.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" >> %s\n" % shlex.quote(self.opened_log))
        os.chmod(opener, 0o755)

    # -- the program's processes

    def program_env(self, scale=1):
        # Without a desktop's platform theme Qt shows its own file dialog,
        # which the accessibility interface reaches (a native one it would not).
        env = dict(os.environ)
        for key in ("QT_QPA_PLATFORMTHEME", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                    "QT_QPA_PLATFORM", "QT_SCALE_FACTOR"):
            env.pop(key, None)
        env.update(
            HOME=self.home, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
            PATH=self.opener_bin + os.pathsep + env.get("PATH", os.defpath),
            CORVANE_BASE_URL=self.service.url, CORVANE_BASE_AUTH_URL=self.service.url,
            CORVANE_BASE_AUTH_TOKEN=self.app_token)
        if scale != 1:
            # A screen of twice the pixel density, as a person's may be.
            env["QT_SCALE_FACTOR"] = str(scale)
        return env

    def start_program(self, *arguments, scale=1):
        import a11y
        self.starts += 1
        # A relaunched instance writes into the output of the one it replaced.
        output = open(os.path.join(self.logs, "program-%d.txt" % self.starts), "w")
        # Started from the home folder, as a desktop starts programs.
        self.process = subprocess.Popen([self.program_path, *arguments],
                                        env=self.program_env(scale), cwd=self.home,
                                        stdout=output, stderr=subprocess.STDOUT)
        output.close()
        self.started_pids.append(self.process.pid)
        self.program = a11y.Program(self.process.pid, scale)
        return self.program

    def program_processes(self):
        """Live processes of this run's program: the program itself (its home
        is the run's) and the engines it started (their cache is under it).
        Each is remembered, so that its end can be waited for."""
        found = []
        home = ("HOME=" + self.home).encode()
        cache = ("RESTIC_CACHE_DIR=" + self.corvane_home + "/").encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as environ:
                    variables = environ.read().split(b"\0")
            except OSError:
                continue
            if home in variables or any(v.startswith(cache) for v in variables):
                started = start_time(int(entry))
                if started is not None:
                    self.known_processes[int(entry)] = started
                    found.append(int(entry))
        return found

    def processes_of(self, executable, arguments=None):
        """The run's live processes of this executable, only those whose first
        argument is `arguments` when given."""
        executable = os.path.realpath(executable)
        found = []
        for pid in self.program_processes():
            with contextlib.suppress(OSError):
                if os.path.realpath("/proc/%d/exe" % pid) != executable:
                    continue
                with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
                    argv = cmdline.read().split(b"\0")
                if arguments is None or argv[1:2] == [arguments.encode()]:
                    found.append(pid)
        return found

    def engine_processes(self, arguments=None):
        return self.processes_of(self.engine, arguments)

    def wait_relaunched(self, old_pid, timeout):
        """The instance the program started in its own place after it ended."""
        import a11y

        def old_gone():
            self.reap()
            return old_pid not in self.program_processes()
        wait_for(old_gone, timeout, "the program to end for its relaunch")
        if self.process is not None and self.process.pid == old_pid:
            code = self.process.wait(timeout)
            check(code == 0, "the program ended with status %r before its relaunch" % code)
            self.process = None
        new_pid = wait_for(
            lambda: [pid for pid in self.processes_of(self.program_path)
                     if pid not in self.started_pids], timeout, "the relaunched program")[0]
        self.started_pids.append(new_pid)
        # The relaunch keeps the environment, and with it the scale.
        self.program = a11y.Program(new_pid, self.program.scale if self.program else 1)
        return self.program

    def reap(self):
        """Collects finished children (this process is their subreaper),
        keeping the exit status of the instance started here."""
        while True:
            try:
                ended = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            except ChildProcessError:
                return
            if ended is None:
                return
            if self.process is not None and ended.si_pid == self.process.pid:
                self.process.wait()
            else:
                os.waitpid(ended.si_pid, 0)

    def wait_no_program(self, timeout, what):
        """Waits until every process of the program seen so far is gone, not
        even a zombie: a zombie's pid still counts as taken (for the engine's
        test of a stale lock as for anyone). An ending process no longer shows
        its environment, so the processes seen before are followed by pid."""
        def none_left():
            self.reap()
            if self.program_processes():
                return False
            for pid, started in list(self.known_processes.items()):
                if start_time(pid) == started:
                    return False
                del self.known_processes[pid]
            return True
        wait_for(none_left, timeout, what)

    def opened(self):
        """What the program asked the desktop to open, in order."""
        if not os.path.exists(self.opened_log):
            return []
        with open(self.opened_log) as opened:
            return opened.read().splitlines()

    # -- the program's files

    def config(self):
        parser = configparser.ConfigParser(interpolation=None)
        parser.read(os.path.join(self.corvane_home, "config.ini"), encoding="utf-8")
        return parser

    def config_value(self, section, key):
        return self.config().get(section, key, fallback="")

    def note_user_token(self):
        """The user token the program holds now (the latest one while its
        configuration is set aside)."""
        token = self.config_value("meta", "auth_token")
        if token:
            self.user_tokens.add(token)
            self.user_token = token
        return self.user_token

    @property
    def version(self):
        with open(os.path.join(self.corvane_home, "version.txt")) as version:
            return version.read().strip()

    def heartbeat_age(self):
        with open(os.path.join(self.corvane_home, "heartbeat.txt")) as beat:
            return time.time() - float(beat.read())

    # -- the service

    def computers(self):
        return repository.computers(self.service.url, self.note_user_token())

    def computer(self):
        """This computer's record (the one the configuration names, or named
        last while the configuration is set aside)."""
        self.computer_id = self.config_value("meta", "computer_id") or self.computer_id
        wanted = self.computer_id
        for computer in self.computers():
            if str(computer["id"]) == wanted:
                self.repository_passwords.add(str(computer["restic_password"]))
                return computer
        raise AssertionError("the service has no computer %r" % wanted)

    def snapshots(self):
        return repository.snapshots(self.engine, self.computer(),
                                    os.path.join(self.work, "engine-cache"))

    def locks(self):
        return repository.lock_files(self.service_data, self.computer())

    # -- screenshots

    def shot(self, name, window=None, own=True):
        """Keeps a picture of one window (or of the whole screen). A window of
        the program's own (not Qt's file dialog) is also checked for
        controls without an accessible name. The accessibility interface
        gives places in the program's own (scaled) pixels."""
        import a11y
        if window is not None and own:
            unnamed = a11y.unnamed_controls(window)
            check(not unnamed, "controls without an accessible name in %r: %s"
                  % (a11y.name(window), ", ".join(unnamed)))
        self.shot_number += 1
        path = os.path.join(self.shots, "%02d-%s.png" % (self.shot_number, name))
        command = ["import", "-window", "root"]
        if window is not None:
            # The window's own area; a drawn frame needs a moment after mapping.
            x, y, width, height = (int(value * self.program.scale) for value in wait_for(
                lambda: (lambda box: box if box[2] > 0 and box[3] > 0 else None)(
                    a11y.extents(window)), 30, "the window's place on the screen"))
            command += ["-crop", "%dx%d+%d+%d" % (width, height, max(x, 0), max(y, 0)), "+repage"]
        subprocess.run(command + [path], check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path


def stop_inside(_number, _frame):
    # The finally clauses end what was started.
    raise SystemExit(1)


def run_inside(args):
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, stop_inside)
    # The most common umask, under which every file is readable by all unless
    # the program says otherwise; the story checks that it does.
    os.umask(0o022)
    # Processes that the program starts detached (its relaunch) become this
    # process's children, so none is lost and each can be collected.
    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    run = Run(args)
    log("work folder " + run.work)
    try:
        desktop.start_keyring(os.path.join(run.work, "keyring"))
        run.notification_daemon = desktop.NotificationDaemon(
            os.path.join(run.logs, "notifications.txt"))
        run.notification_daemon.start()
        run.tray = desktop.start_tray_host()
        run.service = desktop.DevService(
            run.devservice, run.service_data, run.engine, run.user, run.password, run.app_token,
            os.path.join(run.logs, "service.txt"))
        run.service.start()
        log("development service " + run.service.url)
        log("program " + run.program_path)
        import story
        story.tell_the_story(run)
        log("the story holds")
        return 0
    except Exception:
        traceback.print_exc()
        with contextlib.suppress(Exception):
            run.shot("failure")
        with contextlib.suppress(Exception):
            log("windows shown: %s" % run.program.window_titles())
        return 1
    finally:
        for pid in run.program_processes():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        run.reap()
        with contextlib.suppress(Exception):
            if os.path.isdir(os.path.join(run.corvane_home, "logs")):
                shutil.copytree(os.path.join(run.corvane_home, "logs"),
                                os.path.join(run.logs, "corvane-logs"), dirs_exist_ok=True)
        if run.service:
            run.service.stop()
        desktop.stop_process(run.tray)
        if run.notification_daemon:
            run.notification_daemon.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--uninstalled", action="store_true",
                        help="run the build's program where it was built")
    parser.add_argument("--shots", required=True)
    parser.add_argument("--logs", required=True)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    return run_inside(args) if args.inside else run_outside(args)


if __name__ == "__main__":
    sys.exit(main())
