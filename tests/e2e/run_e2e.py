#!/usr/bin/env python3
"""End-to-end: the real launcher binary, in Xvfb, against a loopback update server.

Each case gets a fresh install folder (a copy of the launcher), temp folder and
home. Screenshots go to <build>/e2e-screenshots/.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(__file__))
from harness import (CLOSE_BUTTON, LAUNCH_BUTTON, REFRESH_BUTTON, Launcher, UpdateServer, WindowManager,  # noqa: E402
                     Xvfb, make_temp_root, new_workdir, signed_members, test_publisher, wait_for, zip_folder)

PORT = 8899  # the launcher's built-in manifest address
VERSION = "2.5.0"
# An install folder where no update was extracted: the launcher, its marker and the old version.
UNTOUCHED = ["quillmere", "shortcut_created.flag", "version.txt"]

GAME_SCRIPT = """#!/bin/sh
# Fake game: records its arguments and working directory.
{ echo "cwd=$(pwd)"; for a in "$@"; do echo "arg=$a"; done; } > "$E2E_GAME_LOG"
"""


def wine_processes(comm, prefix):
    """Pids of live processes named comm that run in the Wine prefix."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() != comm:
                    continue
            with open(f"/proc/{pid}/status") as f:
                if "\nState:\tZ" in f.read():
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"WINEPREFIX={prefix}\0".encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def game_archive(root):
    game = os.path.join(root, "game-src")
    shutil.rmtree(game, ignore_errors=True)
    os.makedirs(os.path.join(game, "data", "maps"))
    with open(os.path.join(game, "Zentha.exe"), "w") as f:
        f.write(GAME_SCRIPT)
    os.chmod(os.path.join(game, "Zentha.exe"), 0o755)
    with open(os.path.join(game, "data", "maps", "valley.map"), "wb") as f:
        f.write(os.urandom(3 << 20))  # big enough for the progress bar to show
    with open(os.path.join(game, "readme.txt"), "w") as f:
        f.write("Tovrane\n")
    return zip_folder(game)


class Suite:
    def __init__(self, binary, shots, root, display):
        self.binary = binary
        build = os.path.dirname(binary)
        self.signed_binary = os.path.join(build, "quillmere-testkey")  # built with the tests' publisher key
        self.publish = os.path.join(build, "quillmere-publish")
        self.shots = shots
        self.root = root
        self.display = display
        self.archive = game_archive(root)

    def launcher(self, name, binary=None, **kw):
        wd = new_workdir(self.root, name)
        env = {"E2E_GAME_LOG": os.path.join(wd, "game.log")}
        return Launcher(binary or self.binary, wd, self.display, env_extra=env, **kw)

    def server(self, **kw):
        kw.setdefault("archive", self.archive)
        return UpdateServer(port=PORT, version=VERSION, **kw).start()

    # --- cases -------------------------------------------------------------

    def test_first_start_updates_then_launches(self):
        # The check is held until its screenshot is taken: painting may be slow on a loaded machine.
        server = self.server(rate=512 << 10, manifest_delay=60.0)
        app = self.launcher("first-start")
        try:
            app.start()
            app.wait_painted(os.path.join(self.shots, "1-checking.png"))
            assert server.seen("/tovrane-update.zip") == 0
            server.manifest_released.set()
            wait_for(lambda: server.seen("/tovrane-update.zip"), what="the archive request")
            wait_for(lambda: app.temp_archives() and
                     os.path.getsize(os.path.join(app.tmp, app.temp_archives()[0])) > (3 << 20) // 2,
                     what="a partly downloaded archive")
            time.sleep(0.3)
            app.screenshot(os.path.join(self.shots, "2-downloading.png"))
            wait_for(lambda: app.read("version.txt") == VERSION.encode(), timeout=30, what="version.txt")
            assert app.read("readme.txt") == b"Tovrane\n"
            assert os.path.getsize(os.path.join(app.install, "data", "maps", "valley.map")) == 3 << 20
            assert os.access(os.path.join(app.install, "Zentha.exe"), os.X_OK), "game not executable"
            wait_for(lambda: not app.temp_archives(), what="the temporary archive to be deleted")
            time.sleep(1.0)
            app.screenshot(os.path.join(self.shots, "3-updated.png"))
            assert server.seen("/version.json") == 1

            app.click(LAUNCH_BUTTON)
            log = os.path.join(app.workdir, "game.log")
            wait_for(lambda: os.path.exists(log) and open(log).read().count("\n") >= 2, what="the game to start")
            lines = open(log).read().splitlines()
            assert lines == [f"cwd={app.cwd}", "arg=-launcher"], lines

            # The desktop entry of the first start, and its marker.
            assert os.path.exists(os.path.join(app.install, "shortcut_created.flag"))
            entry = open(os.path.join(app.home, "Desktop", "Tovrane.desktop")).read().splitlines()
            icon = next(line[5:] for line in entry if line.startswith("Icon="))
            assert open(icon, "rb").read(8) == b"\x89PNG\r\n\x1a\n", icon

            app.click(CLOSE_BUTTON)
            assert app.wait_exit() == 0, app.output()
        finally:
            app.stop()
            server.stop()

    def test_second_start_downloads_nothing(self):
        server = self.server()
        app = self.launcher("second-start")
        with open(os.path.join(app.install, "version.txt"), "w") as f:
            f.write(VERSION)
        try:
            app.start()
            wait_for(lambda: server.seen("/version.json"), what="the manifest request")
            time.sleep(2.0)
            app.screenshot(os.path.join(self.shots, "4-current.png"))
            assert server.seen("/tovrane-update.zip") == 0
            assert app.temp_archives() == []
            app.click(CLOSE_BUTTON)
            assert app.wait_exit() == 0, app.output()
        finally:
            app.stop()
            server.stop()

    def test_drag_moves_the_window_except_from_buttons(self):
        server = self.server()
        app = self.launcher("drag")
        with open(os.path.join(app.install, "version.txt"), "w") as f:
            f.write(VERSION)
        try:
            app.start()
            app.wait_painted(os.path.join(app.workdir, "painted.png"))
            x0, y0, _, _ = app.geometry()
            app.drag((400, 200), (60, 40))  # the logo
            wait_for(lambda: app.geometry()[:2] == (x0 + 60, y0 + 40), timeout=5, what="the window to follow")
            for point, button in ((REFRESH_BUTTON, 1), (LAUNCH_BUTTON, 3)):
                x1, y1, _, _ = app.geometry()
                app.drag(point, (50, 30), button=button)
                time.sleep(0.5)
                assert app.geometry()[:2] == (x1, y1), f"a press on the button at {point} moved the window"
            x1, y1, _, _ = app.geometry()
            app.drag((100, 300), (-30, 20), button=3)  # empty area, another mouse button
            wait_for(lambda: app.geometry()[:2] == (x1 - 30, y1 + 20), timeout=5, what="a right-button drag")
        finally:
            app.stop()
            server.stop()

    def test_click_without_drag_leaves_the_window_in_place(self):
        server = self.server()
        app = self.launcher("click")
        with open(os.path.join(app.install, "version.txt"), "w") as f:
            f.write(VERSION)
        # Under a window manager, which would follow the pointer of a move
        # started after the button came up until some button is pressed again.
        with WindowManager(self.display, app.home):
            try:
                app.start()
                app.wait_painted(os.path.join(app.workdir, "painted.png"))
                wait_for(lambda: server.seen("/version.json"), what="the manifest request")
                time.sleep(1.0)
                x0, y0, _, _ = app.geometry()
                # Press and release at once, no movement; then the pointer moves
                # on with no button held: the window stays where it is.
                for point, button in (((400, 200), 1), ((100, 300), 1), ((400, 200), 3)):
                    app.tap(point, button=button)
                    time.sleep(0.5)
                    app.hover(point, (108, 35))
                    time.sleep(0.5)
                    assert app.geometry()[:2] == (x0, y0), \
                        f"a click at {point} moved the window to {app.geometry()[:2]}"
                # The next click reaches the page.
                seen = server.seen("/version.json")
                app.click(REFRESH_BUTTON)
                wait_for(lambda: server.seen("/version.json") > seen, timeout=10,
                         what="the refresh click to reach the page")
                assert app.geometry()[:2] == (x0, y0)
                # A real drag still moves it.
                app.drag((400, 200), (60, 40))
                wait_for(lambda: app.geometry()[:2] == (x0 + 60, y0 + 40), timeout=5,
                         what="the window to follow a drag")
            finally:
                app.stop()
                server.stop()

    def test_hostile_messages_are_all_answered(self):
        prog = os.path.join(os.path.dirname(self.binary), "tests", "e2e_hostile_calls")
        wd = new_workdir(self.root, "hostile")
        os.makedirs(os.path.join(wd, "tmp"))
        with socket.socket() as s:  # a port nothing listens on
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        env = dict(os.environ, DISPLAY=self.display, HOME=wd, TMPDIR=os.path.join(wd, "tmp"),
                   XDG_RUNTIME_DIR=wd, NO_AT_BRIDGE="1", no_proxy="*")
        r = subprocess.run([prog, str(port)], env=env, capture_output=True, text=True, timeout=180)
        assert r.returncode == 0, f"status {r.returncode}\n{r.stdout}\n{r.stderr[-2000:]}"
        lines = r.stdout.splitlines()
        assert lines[-1] == "done", lines
        answers = {}
        for line in lines[:-1]:
            id_, kind, rest = line.split(" ", 2)
            answers[int(id_)] = (kind, rest)
        assert sorted(answers) == list(range(1, 10)), sorted(answers)
        url = f"http://127.0.0.1:{port}/version.json"

        def column_after(message, upto):
            return f" at line 1 column {message.index(upto) + len(upto)}"

        # Deep members the commands ignore: each call runs as without them.
        for id_ in (1, 8):
            kind, value = answers[id_]
            record = json.loads(value)
            assert kind == "resolve" and record["success"] is False, answers[id_]
            assert record["error"].startswith("请求失败: error sending request for url (" + url + ")"), record
        kind, value = answers[2]
        assert kind == "resolve" and json.loads(value)["success"] is False, answers[2]
        assert answers[3] == ("resolve", '{"success":false,"error":"游戏文件不存在"}'), answers[3]
        assert answers[4] == ("resolve", '{"is_running":false}'), answers[4]
        assert answers[5] == ("reject", "invalid args `versionUrl` for command `check_version`: "
                              "invalid type: sequence, expected a string"), answers[5]
        # Lone surrogates, written the way JSON.stringify writes them.
        m6 = '{"kind":"invoke","cmd":"check_version","args":{"versionUrl":"\\ud800"},"id":6}'
        assert answers[6] == ("reject", "invalid args `versionUrl` for command `check_version`: "
                              "lone leading surrogate in hex escape" + column_after(m6, "\\ud800")), answers[6]
        m7 = '{"kind":"invoke","cmd":"download_update","args":{"url":"' + url + '\\udc00","version":"1"},"id":7}'
        assert answers[7] == ("reject", "invalid args `url` for command `download_update`: "
                              "lone trailing surrogate in hex escape" + column_after(m7, "\\udc00")), answers[7]
        assert answers[9] == ("reject", "command check_game_process\ufffd not found"), answers[9]
        assert os.listdir(os.path.join(wd, "tmp")) == []

    def test_server_down_changes_nothing_and_refresh_retries(self):
        app = self.launcher("server-down")
        with open(os.path.join(app.install, "version.txt"), "w") as f:
            f.write("1.0.0")
        server = None
        try:
            app.start()
            time.sleep(3.0)
            app.screenshot(os.path.join(self.shots, "5-server-down.png"))
            assert sorted(os.listdir(app.install)) == ["quillmere", "shortcut_created.flag", "version.txt"]
            assert app.read("version.txt") == b"1.0.0"
            assert app.temp_archives() == []
            server = self.server(archive=b"not a zip")
            app.click(REFRESH_BUTTON)
            wait_for(lambda: server.seen("/version.json"), what="a new manifest request after refresh")
        finally:
            app.stop()
            if server:
                server.stop()

    def test_running_game_blocks_the_update(self):
        server = self.server()
        app = self.launcher("game-running")
        fake = os.path.join(app.workdir, "running", "Zentha.exe")
        os.makedirs(os.path.dirname(fake))
        shutil.copy2("/bin/sleep", fake)
        game = subprocess.Popen([fake, "60"])
        try:
            app.start()
            wait_for(lambda: server.seen("/version.json"), what="the manifest request")
            time.sleep(2.5)
            app.screenshot(os.path.join(self.shots, "6-game-running.png"))
            assert server.seen("/tovrane-update.zip") == 0
            assert app.read("version.txt") is None
        finally:
            game.kill()
            game.wait()
            app.stop()
            server.stop()

    def test_windows_game_runs_under_wine_and_blocks_the_update(self):
        game_exe = os.path.join(os.path.dirname(self.binary), "windows-test-programs", "recording_game.exe")
        assert os.path.exists(game_exe), f"{game_exe} missing: the build needs gcc-mingw-w64-x86-64 and wine"
        prefix = os.path.join(self.root, "wine-prefix")
        script = os.path.join(os.path.dirname(__file__), "..", "windows", "wine-prefix.sh")
        subprocess.run(["sh", script, "up", prefix], check=True, stdout=subprocess.DEVNULL, timeout=300)
        server = self.server()
        wd = new_workdir(self.root, "wine-game")
        record, stop = os.path.join(wd, "game.rec"), os.path.join(wd, "stop")
        env = {"WINEPREFIX": prefix, "QM_FAKE_GAME_OUT": record, "QM_FAKE_GAME_STOP": stop,
               "QM_FAKE_GAME_LINGER": "300"}
        env.update(line.split("=", 1) for line in
                   subprocess.run(["sh", script, "env"], check=True, capture_output=True, text=True).stdout.split())
        app = Launcher(self.binary, wd, self.display, env_extra=env)
        shutil.copy2(game_exe, os.path.join(app.install, "Zentha.exe"))
        with open(os.path.join(app.install, "version.txt"), "w") as f:
            f.write(VERSION)
        try:
            app.start()
            wait_for(lambda: server.seen("/version.json"), what="the manifest request")
            time.sleep(2.0)  # the check settles and enables the launch button
            app.click(LAUNCH_BUTTON)
            wait_for(lambda: os.path.exists(record), timeout=60, what="the Windows game to start under Wine")
            lines = open(record, encoding="utf-8").read().splitlines()
            cwd = "Z:" + os.path.realpath(app.cwd).replace("/", "\\")
            assert f"cwd={cwd}" in lines and lines[-2:] == ["arg=-launcher", "END"], lines
            time.sleep(2.0)  # past the launch message's 1500 ms

            # A newer version appears while the game runs: refresh is refused, nothing downloaded.
            server.version = "9.9.9"
            app.click(REFRESH_BUTTON)
            wait_for(lambda: server.seen("/version.json") >= 2, what="the manifest request of the refresh")
            time.sleep(2.5)
            app.screenshot(os.path.join(self.shots, "8-wine-game-running.png"))
            assert server.seen("/tovrane-update.zip") == 0
            assert app.read("version.txt") == VERSION.encode()
            assert wine_processes("Zentha.exe", prefix), "the game is not running under Wine"

            # Once the game has ended, the same refresh updates.
            open(stop, "w").close()
            wait_for(lambda: not wine_processes("Zentha.exe", prefix), timeout=30, what="the game to end")
            app.click(REFRESH_BUTTON)
            wait_for(lambda: app.read("version.txt") == b"9.9.9", timeout=60, what="the update after the game ended")
        finally:
            open(stop, "w").close()
            app.stop()
            server.stop()
            subprocess.run(["sh", script, "down", prefix], timeout=120)

    def test_broken_archive_keeps_version_and_temp_file(self):
        server = self.server(archive=b"<html>this is not an archive</html>" * 100)
        app = self.launcher("broken-archive")
        with open(os.path.join(app.install, "version.txt"), "w") as f:
            f.write("1.0.0")
        try:
            app.start()
            wait_for(lambda: server.seen("/tovrane-update.zip"), what="the archive request")
            wait_for(lambda: app.temp_archives(), what="the temporary archive")
            time.sleep(2.0)
            app.screenshot(os.path.join(self.shots, "7-broken-archive.png"))
            assert app.read("version.txt") == b"1.0.0"
            assert len(app.temp_archives()) == 1
        finally:
            app.stop()
            server.stop()

    def test_signed_updates_with_a_publisher_key(self):
        """The launcher built with a publisher key installs only what that key signed."""
        key = test_publisher.key_file(self.root)
        archive = self.archive
        middle = len(archive) // 2
        tampered = archive[:middle] + bytes([archive[middle] ^ 0x40]) + archive[middle + 1:]
        signed = signed_members(self.publish, key, VERSION, archive)
        # The full table of refusals runs against quillmere-cli; here the page's part:
        # the check refuses, or the download does with what the page passed on.
        cases = [
            # name, manifest members, archive served, installed?
            ("signed", signed, archive, True),
            ("unsigned", {}, archive, False),
            ("tampered", signed, tampered, False),
        ]
        for name, members, served, installed in cases:
            # Slow enough that the temporary archive is seen to appear, then to go.
            server = self.server(archive=served, manifest_extra=members, rate=2 << 20)
            app = self.launcher("signed-" + name, binary=self.signed_binary)
            with open(os.path.join(app.install, "version.txt"), "w") as f:
                f.write("1.0.0")
            try:
                app.start()
                if installed:
                    wait_for(lambda: app.read("version.txt") == VERSION.encode(), timeout=30, what="version.txt")
                    assert app.read("readme.txt") == b"Tovrane\n"
                    wait_for(lambda: not app.temp_archives(), what="the temporary archive to be deleted")
                elif members == signed:
                    # Fetched, found to be other bytes, deleted before anything was extracted.
                    wait_for(lambda: app.temp_archives(), what=f"{name}: the download to start")
                    wait_for(lambda: not app.temp_archives(), what=f"{name}: the poison archive to be deleted")
                    wait_for(lambda: server.sent("/tovrane-update.zip") == 1, what=f"{name}: the whole archive sent")
                else:
                    # Refused at the check: the archive is never asked for.
                    wait_for(lambda: server.seen("/version.json"), what=f"{name}: the manifest request")
                    time.sleep(2.0)
                    assert server.seen("/tovrane-update.zip") == 0, name
                    assert app.temp_archives() == [], name
                time.sleep(1.0)
                app.wait_painted(os.path.join(self.shots, f"8-signed-{name}.png"))
                if not installed:
                    assert sorted(os.listdir(app.install)) == UNTOUCHED, (name, os.listdir(app.install))
                    assert app.read("version.txt") == b"1.0.0", name
                app.click(CLOSE_BUTTON)
                assert app.wait_exit() == 0, app.output()
            finally:
                app.stop()
                server.stop()

    def test_hash_without_a_publisher_key(self):
        """Without a key, a manifest's sha256 is still checked."""
        wrong = {"sha256": "00" * 32}
        server = self.server(manifest_extra=wrong, rate=2 << 20)
        app = self.launcher("hash-without-key")
        with open(os.path.join(app.install, "version.txt"), "w") as f:
            f.write("1.0.0")
        try:
            app.start()
            wait_for(lambda: app.temp_archives(), what="the download to start")
            wait_for(lambda: not app.temp_archives(), what="the poison archive to be deleted")
            wait_for(lambda: server.sent("/tovrane-update.zip") == 1, what="the whole archive sent")
            time.sleep(1.0)
            app.wait_painted(os.path.join(self.shots, "9-wrong-hash.png"))
            assert sorted(os.listdir(app.install)) == UNTOUCHED
            assert app.read("version.txt") == b"1.0.0"
        finally:
            app.stop()
            server.stop()

    def test_no_display_fails_with_a_message(self):
        app = self.launcher("no-display")
        env = {k: v for k, v in app.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        r = subprocess.run([app.exe], cwd=app.cwd, env=env, capture_output=True, text=True, timeout=30)
        assert r.returncode != 0
        assert r.stderr.startswith("error while running the application: "), r.stderr
        assert sorted(os.listdir(app.install)) == ["quillmere"]

    def test_event_flood_is_delivered_in_order(self):
        flood = os.path.join(os.path.dirname(self.binary), "tests", "e2e_event_flood")
        wd = new_workdir(self.root, "flood")
        env = dict(os.environ, DISPLAY=self.display, HOME=wd, XDG_RUNTIME_DIR=wd, NO_AT_BRIDGE="1")
        r = subprocess.run([flood, "100000"], env=env, capture_output=True, text=True, timeout=120)
        print("   ", r.stdout.strip().replace("\n", "\n    "))
        assert r.returncode == 0, r.stdout + r.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("-k", "--filter", default="")
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    binary = os.path.join(build, "quillmere")
    shots = os.path.join(build, "e2e-screenshots")
    os.makedirs(shots, exist_ok=True)
    root = make_temp_root()
    failures = 0
    with Xvfb() as x:
        suite = Suite(binary, shots, root, x.display)
        names = [n for n in dir(suite) if n.startswith("test_") and args.filter in n]
        for name in names:
            started = time.monotonic()
            try:
                getattr(suite, name)()
                print(f"ok    {name} ({time.monotonic() - started:.1f}s)", flush=True)
            except Exception:
                failures += 1
                print(f"FAIL  {name}", flush=True)
                traceback.print_exc()
                for d in sorted(os.listdir(root)):
                    log = os.path.join(root, d, "launcher.log")
                    if os.path.exists(log) and os.path.getmtime(log) >= time.time() - (time.monotonic() - started):
                        print(f"--- {d}/launcher.log\n" + open(log, errors="replace").read()[-3000:])
    print(f"{len(names) - failures} passed, {failures} failed; screenshots in {shots}")
    if not failures:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
