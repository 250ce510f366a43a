"""The desktop a person would have, on a headless machine: a virtual X display,
a private D-Bus session with an unlocked credential store (gnome-keyring's
Secret Service), a tray host, and the development service standing in for the
online one. Every process started here is ended by the one that started it;
gnome-keyring's daemon ends with the session bus it serves."""

import ctypes
import os
import re
import subprocess

from steps import Hopeless, wait_for


class SetupError(RuntimeError):
    pass


def stop_process(process, timeout=20):
    """SIGTERM, then SIGKILL when the process does not end in time."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout)


class VirtualDisplay:
    """Xvfb on a free display number (Xvfb picks it and tells which)."""

    def __init__(self, size="1280x800x24"):
        self.size = size
        self.process = None
        self.name = None

    def start(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.size,
             "-nolisten", "tcp", "+extension", "GLX"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write_end)
        with os.fdopen(read_end) as told:
            number = told.readline().strip()
        if not number:
            stop_process(self.process)
            raise SetupError("Xvfb did not start")
        self.name = ":" + number
        return self.name

    def stop(self):
        stop_process(self.process)


def start_keyring(keyring_home):
    """Starts gnome-keyring's Secret Service on this session's bus, its login
    keyring made with an empty password and unlocked. Its files stay in
    keyring_home, away from the home folder the program writes."""
    env = dict(os.environ)
    env["HOME"] = keyring_home
    env["XDG_DATA_HOME"] = os.path.join(keyring_home, ".local", "share")
    os.makedirs(env["XDG_DATA_HOME"], exist_ok=True)
    started = subprocess.run(
        ["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"\n",
        env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
    for line in started.stdout.decode().splitlines():
        key, _, value = line.partition("=")
        if key and value:
            os.environ[key] = value
    # The daemon owns its bus name once it answers; only then is a store there.
    wait_for(lambda: b"org.freedesktop.secrets" in subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30).stdout,
        60, "the Secret Service on the session bus")


def _xlib():
    """The X library with the calls used here declared."""
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XGetSelectionOwner.restype = ctypes.c_ulong
    xlib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                ctypes.c_void_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return xlib


def tray_manager_present():
    """Whether a system-tray host owns the tray selection of screen 0, the
    one a program's tray icon embeds into."""
    xlib = _xlib()
    display = xlib.XOpenDisplay(None)
    if not display:
        raise SetupError("the display cannot be opened")
    try:
        selection = xlib.XInternAtom(display, b"_NET_SYSTEM_TRAY_S0", 0)
        return xlib.XGetSelectionOwner(display, selection) != 0
    finally:
        xlib.XCloseDisplay(display)


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(window):
    """Asks an X window to close, as a window manager's close button does
    (WM_DELETE_WINDOW): there is no window manager here to send it."""
    xlib = _xlib()
    display = xlib.XOpenDisplay(None)
    if not display:
        raise SetupError("the display cannot be opened")
    try:
        event = _Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        xlib.XFlush(display)
    finally:
        xlib.XCloseDisplay(display)


def start_tray_host():
    """trayer, a system-tray host: the program's tray icon embeds into it."""
    process = subprocess.Popen(
        ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
         "--height", "24", "--SetDockType", "true", "--transparent", "false"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def ready():
        if process.poll() is not None:
            raise Hopeless("trayer ended")
        return tray_manager_present()
    wait_for(ready, 60, "the tray host to own the tray")
    return process


class DevService:
    """corvane-devservice on a free loopback port with one account."""

    def __init__(self, program, data_dir, engine, user, password, app_token, log_path):
        self.program = program
        self.data_dir = data_dir
        self.engine = engine
        self.user = user
        self.password = password
        self.app_token = app_token
        self.log_path = log_path
        self.process = None
        self.url = None

    def start(self):
        """Starts the service; started again after a stop, it listens on the
        same port, where the program looks for it."""
        os.makedirs(self.data_dir, exist_ok=True)
        port = self.url.rsplit(":", 1)[1] if self.url else "0"
        with open(self.log_path, "a") as log:
            self.process = subprocess.Popen(
                [self.program, "--listen", "127.0.0.1:" + port, "--data", self.data_dir,
                 "--user", "%s:%s" % (self.user, self.password), "--app-token", self.app_token,
                 "--engine", self.engine, "--test-controls"],
                stdout=log, stderr=subprocess.STDOUT)

        with open(self.log_path) as said:
            already = len(re.findall(r"^listening on ", said.read(), re.M))

        def listening():
            if self.process.poll() is not None:
                raise Hopeless("the development service ended: see " + self.log_path)
            with open(self.log_path) as said:
                found = re.findall(r"^listening on (\S+)", said.read(), re.M)
            return found[already] if len(found) > already else None

        self.url = wait_for(listening, 60, "the development service to listen")
        return self.url

    def stop(self):
        stop_process(self.process, 30)


class NotificationDaemon:
    """python3-dbusmock's notification daemon on this session's bus: it takes
    the program's desktop notifications and logs each call, one line each
    (time, method, arguments as D-Bus literals)."""

    def __init__(self, log_path):
        self.log_path = log_path
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon",
             "-l", self.log_path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def answers():
            if self.process.poll() is not None:
                raise Hopeless("the notification daemon ended")
            return subprocess.run(
                ["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                 "--object-path", "/org/freedesktop/Notifications", "--method",
                 "org.freedesktop.Notifications.GetServerInformation"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30).returncode == 0
        wait_for(answers, 60, "the notification daemon to answer")

    def notifications(self):
        """The Notify calls so far, each as its arguments' text."""
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, errors="replace") as logged:
            return [line.split(" Notify ", 1)[1].strip() for line in logged
                    if " Notify " in line]

    def stop(self):
        stop_process(self.process)
