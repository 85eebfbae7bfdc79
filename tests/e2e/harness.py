"""Runs the real launcher in a real X server (Xvfb) and looks at what it does."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "demo"))
from update_server import UpdateServer, signed_members, zip_folder  # noqa: E402,F401

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import test_publisher  # noqa: E402,F401

TITLE = "Tovrane - 登录器"
SCREEN = (1280, 800)

# Page geometry inside the 800 x 600 window (footer buttons 200 x 64, 16 px apart,
# 36 px above the bottom edge; close button 48 x 48 at top 5, right 39).
LAUNCH_BUTTON = (292, 532)
REFRESH_BUTTON = (508, 532)
CLOSE_BUTTON = (737, 29)


def wait_for(pred, timeout=20.0, step=0.05, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


class Xvfb:
    def __init__(self):
        self.proc = None
        self.display = None

    def __enter__(self):
        for n in range(91, 140):
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                continue
            proc = subprocess.Popen(
                # -noreset: without it the server resets when its last client
                # leaves (between two tests) and refuses the next one meanwhile.
                ["Xvfb", f":{n}", "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp", "-noreset"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{n}") or proc.poll() is not None,
                         timeout=10, what="Xvfb")
            except AssertionError:
                proc.kill()
                continue
            if proc.poll() is None:
                self.proc, self.display = proc, f":{n}"
                return self
        raise RuntimeError("could not start Xvfb")

    def __exit__(self, *exc):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(timeout=10)


class WindowManager:
    """Openbox on the display: it carries out the window's moves itself, as a
    desktop does, where GDK on a bare X server imitates them."""

    def __init__(self, display, home):
        self.env = dict(os.environ, DISPLAY=display, HOME=home)
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def managing():
            if self.proc.poll() is not None:
                raise AssertionError(f"openbox exited with {self.proc.returncode}")
            r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                               capture_output=True, text=True)
            return "window id" in r.stdout
        wait_for(managing, timeout=15, what="the window manager")
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Launcher:
    """One launcher process in its own install folder, temp folder and home."""

    def __init__(self, binary, workdir, display, env_extra=None, cwd=None):
        self.workdir = workdir
        self.install = os.path.join(workdir, "install")
        self.tmp = os.path.join(workdir, "tmp")
        self.home = os.path.join(workdir, "home")
        self.cwd = cwd or os.path.join(workdir, "cwd")
        for d in (self.install, self.tmp, os.path.join(self.home, "Desktop"), self.cwd):
            os.makedirs(d, exist_ok=True)
        self.exe = os.path.join(self.install, "quillmere")
        shutil.copy2(binary, self.exe)
        self.env = dict(os.environ)
        self.env.update({
            "DISPLAY": display,
            "HOME": self.home,
            "TMPDIR": self.tmp,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "run"),
            "NO_AT_BRIDGE": "1",
            "no_proxy": "*",
        })
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        for k in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            self.env.pop(k, None)
        if env_extra:
            self.env.update(env_extra)
        self.proc = None
        self.window = None
        self.log = open(os.path.join(workdir, "launcher.log"), "wb")

    def start(self):
        self.proc = subprocess.Popen([self.exe], cwd=self.cwd, env=self.env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.window = wait_for(self._find_window, timeout=30, what="the launcher window")
        return self

    def _find_window(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"launcher exited early with {self.proc.returncode}: {self.output()}")
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", TITLE],
                           env=self.env, capture_output=True, text=True)
        ids = r.stdout.split()
        return ids[0] if ids else None

    def geometry(self):
        r = subprocess.run(["xdotool", "getwindowgeometry", "--shell", self.window],
                           env=self.env, capture_output=True, text=True, check=True)
        vals = dict(line.split("=", 1) for line in r.stdout.split())
        return int(vals["X"]), int(vals["Y"]), int(vals["WIDTH"]), int(vals["HEIGHT"])

    def click(self, point, button=1):
        x, y, _, _ = self.geometry()
        subprocess.run(["xdotool", "mousemove", str(x + point[0]), str(y + point[1]),
                        "sleep", "0.1", "click", str(button)], env=self.env, check=True)

    def drag(self, start, delta, button=1):
        """Presses at a point of the window, moves by delta in steps, releases."""
        x, y, _, _ = self.geometry()
        sx, sy = x + start[0], y + start[1]
        cmd = ["xdotool", "mousemove", str(sx), str(sy), "sleep", "0.2", "mousedown", str(button), "sleep", "0.4"]
        for i in range(1, 6):
            cmd += ["mousemove", str(sx + delta[0] * i // 5), str(sy + delta[1] * i // 5), "sleep", "0.1"]
        cmd += ["sleep", "0.2", "mouseup", str(button)]
        subprocess.run(cmd, env=self.env, check=True)

    def tap(self, point, button=1):
        """Presses and at once releases a button at a point of the window."""
        x, y, _, _ = self.geometry()
        subprocess.run(["xdotool", "mousemove", str(x + point[0]), str(y + point[1]), "sleep", "0.1",
                        "mousedown", str(button), "mouseup", str(button)], env=self.env, check=True)

    def hover(self, start, delta):
        """Moves the pointer from a point of the window by delta in steps, no button held."""
        x, y, _, _ = self.geometry()
        sx, sy = x + start[0], y + start[1]
        cmd = ["xdotool", "mousemove", str(sx), str(sy), "sleep", "0.2"]
        for i in range(1, 6):
            cmd += ["mousemove", str(sx + delta[0] * i // 5), str(sy + delta[1] * i // 5), "sleep", "0.1"]
        subprocess.run(cmd, env=self.env, check=True)

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["import", "-window", "root", "-crop", self._crop(), "+repage", path],
                       env=self.env, check=True, capture_output=True)
        return path

    def wait_painted(self, path, timeout=20):
        """Screenshots until the page has drawn its frame (the window starts black)."""
        def painted():
            self.screenshot(path)
            r = subprocess.run(["identify", "-format", "%[fx:mean]", path],
                               capture_output=True, text=True, env=self.env)
            return float(r.stdout or 0) > 0.05
        wait_for(painted, timeout=timeout, step=0.2, what="the page to paint")
        return path

    def _crop(self):
        x, y, w, h = self.geometry()
        return f"{w}x{h}+{x}+{y}"

    def wait_exit(self, timeout=15):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def output(self):
        self.log.flush()
        with open(self.log.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def temp_archives(self):
        return sorted(n for n in os.listdir(self.tmp) if n.startswith("game-update-") and n.endswith(".zip"))

    def read(self, name):
        p = os.path.join(self.install, name)
        if not os.path.exists(p):
            return None
        with open(p, "rb") as f:
            return f.read()


def new_workdir(root, name):
    d = os.path.join(root, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


def make_temp_root():
    return tempfile.mkdtemp(prefix="quillmere-e2e-")
