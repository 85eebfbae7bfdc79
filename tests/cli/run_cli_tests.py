#!/usr/bin/env python3
"""The real quillmere-cli against a loopback update server.

Each case copies the program into a fresh install folder (its install folder is
the folder of its executable) and gives it its own temporary folder and home.
Usage: run_cli_tests.py --cli build/quillmere-cli [-k NAME]
"""

import argparse
import hashlib
import io
import os
import pty
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "demo"))
from update_server import UpdateServer, signed_members, zip_folder  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import test_publisher  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from harness import wait_for  # noqa: E402

VERSION = "2.5.0"
RUNNING = "检测到游戏正在运行，请先关闭游戏后再进行更新"

GAME_SCRIPT = """#!/bin/sh
# Fake game: records its working directory and arguments.
{ echo "cwd=$(pwd)"; for a in "$@"; do echo "arg=$a"; done; } > "$CLI_GAME_LOG"
"""


def free_port():
    """A loopback port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def game_folder(root, big=0):
    src = os.path.join(root, "game-src")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(os.path.join(src, "data", "maps"))
    with open(os.path.join(src, "Zentha.exe"), "w") as f:
        f.write(GAME_SCRIPT)
    os.chmod(os.path.join(src, "Zentha.exe"), 0o755)
    with open(os.path.join(src, "readme.txt"), "w") as f:
        f.write("Tovrane\n")
    with open(os.path.join(src, "data", "maps", "valley.map"), "wb") as f:
        f.write(os.urandom(big or 64 << 10))
    return src


def archive_by_zip_tool(folder):
    out = folder + ".zip"
    if os.path.exists(out):
        os.remove(out)
    subprocess.run(["zip", "-q", "-r", out, "."], cwd=folder, check=True)
    with open(out, "rb") as f:
        return f.read()


class StallServer:
    """Answers every request with a head that declares a body, sends a little of it, then nothing."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + b"x" * 1000)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.sock.close()
        for c in self.conns:
            c.close()


class Install:
    """One copy of the program in its own install folder, temp folder, home and working directory."""

    def __init__(self, cli, root, name):
        self.dir = os.path.join(root, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.install = os.path.join(self.dir, "install")
        self.tmp = os.path.join(self.dir, "tmp")
        self.cwd = os.path.join(self.dir, "cwd")
        home = os.path.join(self.dir, "home")
        for d in (self.install, self.tmp, self.cwd, home):
            os.makedirs(d)
        self.exe = os.path.join(self.install, os.path.basename(cli))
        shutil.copy2(cli, self.exe)
        self.game_log = os.path.join(self.dir, "game.log")
        self.env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        self.env.update({"HOME": home, "TMPDIR": self.tmp, "no_proxy": "*", "CLI_GAME_LOG": self.game_log})

    def run(self, *args, timeout=60):
        return subprocess.run([self.exe, *args], cwd=self.cwd, env=self.env, capture_output=True,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def start(self, *args, **kw):
        return subprocess.Popen([self.exe, *args], cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL, **kw)

    def write(self, name, data):
        with open(os.path.join(self.install, name), "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)

    def read(self, name):
        p = os.path.join(self.install, name)
        if not os.path.exists(p):
            return None
        with open(p, "rb") as f:
            return f.read()

    def temp_archives(self):
        return sorted(n for n in os.listdir(self.tmp) if n.startswith("game-update-") and n.endswith(".zip"))

    def snapshot(self):
        """Every path below the install and temp folders with its size and modification time."""
        out = {}
        for top in (self.install, self.tmp):
            for root, dirs, files in os.walk(top):
                for n in dirs + files:
                    p = os.path.join(root, n)
                    st = os.lstat(p)
                    out[os.path.relpath(p, self.dir)] = (st.st_size, st.st_mtime_ns)
        return out


def expect(cond, msg):
    if not cond:
        raise AssertionError(msg)


def lines(text):
    return text.splitlines()


class Suite:
    def __init__(self, cli, root, signed_cli=None, publish=None):
        self.cli = cli
        self.signed_cli = signed_cli  # built with the tests' publisher key
        self.publish = publish
        self.root = root
        self.src = game_folder(root)
        self.archive = zip_folder(self.src)

    def install(self, name, cli=None):
        return Install(cli or self.cli, self.root, name)

    def server(self, **kw):
        kw.setdefault("archive", self.archive)
        kw.setdefault("version", VERSION)
        return UpdateServer(port=0, **kw).start()

    # --- cases -------------------------------------------------------------

    def test_check_reports_local_and_server_versions(self):
        server = self.server()
        try:
            cases = [  # version.txt content, expected output
                (None, ["没有本地版本", f"服务器版本: {VERSION}", "需要更新: 是"]),
                (VERSION, [f"本地版本: {VERSION}", f"服务器版本: {VERSION}", "需要更新: 否"]),
                ("1.0.0", ["本地版本: 1.0.0", f"服务器版本: {VERSION}", "需要更新: 是"]),
                ("2.5.0 ", ["本地版本: 2.5.0 ", f"服务器版本: {VERSION}", "需要更新: 是"]),
            ]
            for i, (local, want) in enumerate(cases):
                app = self.install(f"check-{i}")
                if local is not None:
                    app.write("version.txt", local)
                before = app.snapshot()
                r = app.run("check", "--manifest", server.url("/version.json"))
                expect(r.returncode == 0, f"{local!r}: exit {r.returncode}: {r.stderr}")
                expect(lines(r.stdout) == want, f"{local!r}: {r.stdout!r}")
                expect(r.stderr == "", r.stderr)
                expect(app.snapshot() == before, "check changed files")
            expect(server.seen("/tovrane-update.zip") == 0, "check downloaded the archive")
        finally:
            server.stop()

    def test_server_texts_cannot_drive_the_terminal(self):
        hostile = "2.0\x1b]0;owned\x07\n\u009b31m"
        server = self.server(version=hostile)
        app = self.install("hostile-version")
        try:
            r = app.run("check", "--manifest", server.url("/version.json"))
            expect(r.returncode == 0, f"exit {r.returncode}: {r.stderr}")
            expect(lines(r.stdout)[1] == "服务器版本: 2.0\\x1b]0;owned\\x07\\x0a\\u009b31m", repr(r.stdout))
            r = app.run("update", "--manifest", server.url("/version.json"))
            expect("\x1b" not in r.stderr and "\x07" not in r.stderr and "\u009b" not in r.stderr, repr(r.stderr))
            expect("发现新版本: 2.0\\x1b]0;owned" in r.stderr, repr(r.stderr))
        finally:
            server.stop()

    def test_update_when_current_downloads_nothing(self):
        server = self.server()
        app = self.install("current")
        app.write("version.txt", VERSION)
        try:
            before = app.snapshot()
            r = app.run("update", "--manifest", server.url("/version.json"))
            expect(r.returncode == 0, f"exit {r.returncode}: {r.stderr}")
            expect(r.stdout == "已是最新版本\n", repr(r.stdout))
            expect(server.seen("/tovrane-update.zip") == 0, "downloaded although current")
            expect(app.snapshot() == before, "files changed")
        finally:
            server.stop()

    def test_update_installs_real_archives(self):
        for maker, data in (("python-zipfile", self.archive), ("zip-tool", archive_by_zip_tool(self.src))):
            server = self.server(archive=data)
            app = self.install(f"update-{maker}")
            app.write("version.txt", "1.0.0")
            app.write("readme.txt", "old readme, longer than the new one\n")
            try:
                r = app.run("update", "--manifest", server.url("/version.json"))
                expect(r.returncode == 0, f"{maker}: exit {r.returncode}: {r.stderr}")
                expect(r.stdout == "更新完成！\n", f"{maker}: {r.stdout!r}")
                expect(app.read("version.txt") == VERSION.encode(), f"{maker}: version {app.read('version.txt')!r}")
                expect(app.read("readme.txt") == b"Tovrane\n", maker)
                with open(os.path.join(self.src, "data", "maps", "valley.map"), "rb") as f:
                    expect(app.read("data/maps/valley.map") == f.read(), f"{maker}: map differs")
                expect(os.access(os.path.join(app.install, "Zentha.exe"), os.X_OK), f"{maker}: game not executable")
                expect(app.temp_archives() == [], f"{maker}: temporary archive left: {app.temp_archives()}")
                expect(server.seen("/version.json") == 1 and server.seen("/tovrane-update.zip") == 1,
                       f"{maker}: requests {server.requests}")
                # And now it is current.
                r = app.run("check", "--manifest", server.url("/version.json"))
                expect(lines(r.stdout)[-1] == "需要更新: 否", r.stdout)
            finally:
                server.stop()

    def test_server_down_fails_and_changes_nothing(self):
        url = f"http://127.0.0.1:{free_port()}/version.json"
        pattern = re.compile(r"请求失败: error sending request for url \(" + re.escape(url) + r"\): \S.*\n")
        for command in ("check", "update"):
            app = self.install(f"down-{command}")
            app.write("version.txt", "1.0.0")
            before = app.snapshot()
            r = app.run(command, "--manifest", url)
            expect(r.returncode == 1, f"{command}: exit {r.returncode}")
            err = r.stderr if command == "check" else r.stderr.split("\n", 1)[1]  # after the step line
            expect(pattern.fullmatch(err), f"{command}: {r.stderr!r}")
            expect(r.stdout == "", f"{command}: {r.stdout!r}")
            expect(app.snapshot() == before, f"{command}: files changed")

    def test_failure_texts_match_the_page(self):
        server = self.server()
        try:
            cases = [  # manifest URL, command, expected last line of standard error
                ("", "check", "请求失败: builder error: relative URL without a base"),
                ("ftp://127.0.0.1/v.json", "update",
                 "请求失败: builder error for url (ftp://127.0.0.1/v.json): URL scheme is not allowed"),
                (server.url("/missing.json"), "check",
                 "解析版本信息失败: error decoding response body: expected value at line 1 column 1"),
            ]
            for i, (url, command, want) in enumerate(cases):
                app = self.install(f"texts-{i}")
                r = app.run(command, "--manifest", url)
                expect(r.returncode == 1, f"{url!r}: exit {r.returncode}")
                expect(lines(r.stderr)[-1] == want, f"{url!r}: {r.stderr!r}")
        finally:
            server.stop()

    def test_broken_archive_keeps_version_and_temp_file(self):
        server = self.server(archive=b"<html>this is not an archive</html>" * 100)
        app = self.install("broken")
        app.write("version.txt", "1.0.0")
        try:
            r = app.run("update", "--quiet", "--manifest", server.url("/version.json"))
            expect(r.returncode == 1, f"exit {r.returncode}: {r.stderr}")
            expect(r.stderr == "读取ZIP文件失败: invalid Zip archive: Could not find central directory end\n",
                   repr(r.stderr))
            expect(app.read("version.txt") == b"1.0.0", "version changed")
            expect(len(app.temp_archives()) == 1, f"temporary archives {app.temp_archives()}")
            expect(sorted(os.listdir(app.install)) == [os.path.basename(app.exe), "version.txt"],
                   os.listdir(app.install))
        finally:
            server.stop()

    def test_running_game_refuses_the_update(self):
        server = self.server()
        app = self.install("running")
        app.write("version.txt", "1.0.0")
        fake = os.path.join(app.dir, "elsewhere", "Zentha.exe")
        os.makedirs(os.path.dirname(fake))
        shutil.copy2("/bin/sleep", fake)
        game = subprocess.Popen([fake, "60"])
        try:
            before = app.snapshot()
            r = app.run("update", "--manifest", server.url("/version.json"))
            expect(r.returncode == 3, f"exit {r.returncode}: {r.stderr}")
            expect(lines(r.stderr)[-1] == RUNNING, repr(r.stderr))
            expect(server.seen("/tovrane-update.zip") == 0, "downloaded while the game runs")
            expect(app.snapshot() == before, "files changed")
        finally:
            game.kill()
            game.wait()
            server.stop()

    def test_launch_passes_arguments_and_working_directory(self):
        cases = [  # arguments after `launch`, what the game receives
            ([], ["-launcher"]),
            (["--", "-windowed", "two words", ""], ["-windowed", "two words", ""]),
            (["--"], ["-launcher"]),
            (["hello"], ["hello"]),
        ]
        for i, (args, want) in enumerate(cases):
            app = self.install(f"launch-{i}")
            shutil.copy2(os.path.join(self.src, "Zentha.exe"), os.path.join(app.install, "Zentha.exe"))
            r = app.run("launch", *args)
            expect(r.returncode == 0, f"{args}: exit {r.returncode}: {r.stderr}")
            expect(r.stdout == "游戏已启动\n", repr(r.stdout))
            wait_for(lambda: os.path.exists(app.game_log) and open(app.game_log).read().endswith("\n"),
                     what="the game's record")
            time.sleep(0.2)
            got = open(app.game_log).read().splitlines()
            expect(got == [f"cwd={app.cwd}"] + [f"arg={a}" for a in want], f"{args}: {got}")

    def test_launch_failures(self):
        app = self.install("launch-missing")
        r = app.run("launch")
        expect((r.returncode, r.stderr) == (1, "游戏文件不存在\n"), f"{r.returncode} {r.stderr!r}")
        app = self.install("launch-folder")
        os.makedirs(os.path.join(app.install, "Zentha.exe"))
        r = app.run("launch")
        expect(r.returncode == 1 and re.fullmatch(r"启动失败: .+ \(os error \d+\)\n", r.stderr), repr(r.stderr))

    def test_launch_windows_program_through_wine(self):
        # A stand-in for Wine (the recording script) shows the command line; without one, the text says what to do.
        wine = os.path.join(self.src, "Zentha.exe")
        app = self.install("launch-wine")
        app.write("Zentha.exe", b"MZ\x90\x00" + b"\x00" * 60)
        app.env["QUILLMERE_WINE"] = wine
        r = app.run("launch", "--", "-windowed")
        expect(r.returncode == 0, f"exit {r.returncode}: {r.stderr}")
        wait_for(lambda: os.path.exists(app.game_log) and open(app.game_log).read().endswith("\n"),
                 what="Wine's record")
        time.sleep(0.2)
        got = open(app.game_log).read().splitlines()
        want = [f"cwd={app.cwd}", f"arg={os.path.join(os.path.realpath(app.install), 'Zentha.exe')}", "arg=-windowed"]
        expect(got == want, got)
        del app.env["QUILLMERE_WINE"]
        app.env["PATH"] = app.tmp  # no wine there
        r = app.run("launch")
        expect((r.returncode, r.stderr) ==
               (1, "启动失败: 这是 Windows 程序，需要 Wine 才能运行。请用发行版的软件包管理器安装 Wine（例如 apt install wine），"
                   "或将环境变量 QUILLMERE_WINE 设为 Wine 程序的路径\n"), f"{r.returncode} {r.stderr!r}")

    def test_usage(self):
        app = self.install("usage")
        bad = [[], ["frobnicate"], ["check", "--bogus"], ["check", "--manifest"], ["update", "--manifest"],
               ["check", "extra"], ["launch", "-windowed"], ["--manifest", "x"]]
        for args in bad:
            r = app.run(*args)
            expect(r.returncode == 2, f"{args}: exit {r.returncode}")
            expect("Usage:" in r.stderr and "update" in r.stderr, f"{args}: {r.stderr!r}")
            expect(r.stdout == "", f"{args}: {r.stdout!r}")
        r = app.run("--help")
        expect(r.returncode == 0 and all(w in r.stdout for w in ("check", "update", "launch", "130")), r.stdout)
        r = app.run("update", "--help")
        expect(r.returncode == 0 and "--quiet" in r.stdout and "--manifest" in r.stdout, r.stdout)
        r = app.run("--version")
        expect((r.returncode, r.stdout) == (0, "quillmere-cli 1.0.0\n"), f"{r.returncode} {r.stdout!r}")
        expect(sorted(os.listdir(app.install)) == [os.path.basename(app.exe)], "usage wrote files")

    def test_quiet_update_prints_only_the_result(self):
        server = self.server()
        app = self.install("quiet")
        try:
            r = app.run("update", "-q", "--manifest", server.url("/version.json"))
            expect((r.returncode, r.stdout, r.stderr) == (0, "更新完成！\n", ""), repr((r.returncode, r.stdout, r.stderr)))
            expect(app.read("version.txt") == VERSION.encode(), "version not recorded")
        finally:
            server.stop()

    def test_progress_in_a_log_is_bounded(self):
        # A large archive that arrives in thousands of chunks.
        src = game_folder(os.path.join(self.root, "big"), big=24 << 20)
        server = self.server(archive=zip_folder(src))
        app = self.install("log-progress")
        try:
            r = app.run("update", "--manifest", server.url("/version.json"))
            expect(r.returncode == 0, f"exit {r.returncode}: {r.stderr}")
            out = lines(r.stderr)
            steps = [line for line in out if not line.startswith("下载进度: ")]
            expect(steps == ["正在检查版本更新...", f"发现新版本: {VERSION}", "正在检查游戏进程...", "正在下载更新...",
                             "正在解压文件..."], steps)
            progress = [line for line in out if line.startswith("下载进度: ")]
            percents = [int(re.fullmatch(r"下载进度: (\d+)% \(\S+ \S+ / \S+ MiB\)", p).group(1)) for p in progress]
            expect(percents == sorted(set(percents)) and percents[-1] == 100, percents)
            expect(2 <= len(percents) <= 101, len(percents))
            expect(out.index("正在下载更新...") < out.index(progress[0]) < out.index("正在解压文件..."), out)
            expect("\r" not in r.stderr and "\x1b" not in r.stderr, "terminal controls in a log")
        finally:
            server.stop()

    def test_progress_on_a_terminal_is_a_live_bar(self):
        server = self.server(archive=zip_folder(game_folder(os.path.join(self.root, "tty"), big=6 << 20)),
                             rate=8 << 20)
        app = self.install("tty-progress")
        master, slave = pty.openpty()
        try:
            p = app.start("update", "--manifest", server.url("/version.json"), stdout=subprocess.PIPE, stderr=slave)
            os.close(slave)
            chunks = []
            while True:
                try:
                    data = os.read(master, 65536)
                except OSError:  # the other side is gone
                    break
                if not data:
                    break
                chunks.append(data)
            expect(p.wait(timeout=60) == 0, "update failed: " + b"".join(chunks).decode(errors="replace"))
            expect(p.stdout.read() == "更新完成！\n".encode(), "result line")
            text = b"".join(chunks).decode()
            redraws = [s for s in text.replace("\r\n", "\n").split("\r") if s.strip()]
            expect(len(redraws) >= 3, f"only {len(redraws)} bar drawings: {text!r}")
            final = redraws[-1].split("\n")[0]
            expect(re.fullmatch(r"100% \[#+\] 6\.\d MiB / 6\.\d MiB +[\d.]+ [KMG]iB/s  剩余  0:00\x1b\[K", final),
                   repr(final))
            expect(any(re.search(r"剩余 +\d+:\d\d", s) and "--/s" not in s for s in redraws[:-1]),
                   "no speed or time left while downloading")
            expect(text.endswith("正在解压文件...\n".replace("\n", "\r\n")), repr(text[-80:]))
        finally:
            os.close(master)
            server.stop()

    def test_ctrl_c_during_download_removes_the_partial_archive(self):
        server = self.server(archive=zip_folder(game_folder(os.path.join(self.root, "slow"), big=4 << 20)),
                             rate=256 << 10)
        app = self.install("ctrl-c")
        app.write("version.txt", "1.0.0")
        os.utime(os.path.join(app.install, "version.txt"), ns=(1_000_000_000, 1_000_000_000))
        try:
            p = app.start("update", "--manifest", server.url("/version.json"),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            wait_for(lambda: app.temp_archives() and os.path.getsize(os.path.join(app.tmp, app.temp_archives()[0])),
                     what="a partly written archive")
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=10)
            expect(p.returncode == 130, f"exit {p.returncode}: {err!r}")
            expect(err.decode().splitlines()[-1] == "下载已取消", repr(err))
            expect(out == b"", repr(out))
            expect(app.temp_archives() == [], f"left {app.temp_archives()}")
            st = os.stat(os.path.join(app.install, "version.txt"))
            expect(app.read("version.txt") == b"1.0.0" and st.st_mtime_ns == 1_000_000_000, "version.txt touched")
            expect(sorted(os.listdir(app.install)) == [os.path.basename(app.exe), "version.txt"],
                   os.listdir(app.install))
        finally:
            server.stop()

    def test_ctrl_c_while_the_server_stalls(self):
        stall = StallServer()
        manifest = self.server(download_url=stall.url("/tovrane-update.zip"))
        app = self.install("ctrl-c-stall")
        try:
            p = app.start("update", "--manifest", manifest.url("/version.json"),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            wait_for(lambda: app.temp_archives(), what="the temporary archive")
            time.sleep(0.5)
            started = time.monotonic()
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=10)
            expect(p.returncode == 130, f"exit {p.returncode}: {err!r}")
            expect(time.monotonic() - started < 5, "slow to stop")
            expect(app.temp_archives() == [], f"left {app.temp_archives()}")
        finally:
            manifest.stop()
            stall.stop()

    def test_ctrl_c_before_the_download_ends_the_process_and_changes_nothing(self):
        server = self.server(manifest_delay=5.0)
        app = self.install("ctrl-c-check")
        app.write("version.txt", "1.0.0")
        try:
            before = app.snapshot()
            p = app.start("update", "--manifest", server.url("/version.json"),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            wait_for(lambda: server.seen("/version.json"), what="the manifest request")
            p.send_signal(signal.SIGINT)
            p.communicate(timeout=10)
            expect(p.returncode == -signal.SIGINT, f"exit {p.returncode}")  # as a shell shows it: 130
            expect(app.snapshot() == before, "files changed")
            expect(server.seen("/tovrane-update.zip") == 0, "downloaded after Ctrl-C")
        finally:
            server.stop()

    def test_signed_updates_with_a_publisher_key(self):
        key = test_publisher.key_file(self.root)
        stranger = os.path.join(self.root, "stranger.key")
        if not os.path.exists(stranger):
            subprocess.run([self.publish, "keygen", "--out", stranger], check=True, capture_output=True)
        archive = self.archive
        middle = len(archive) // 2
        tampered = archive[:middle] + bytes([archive[middle] ^ 0x40]) + archive[middle + 1:]
        truncated = archive[:-1000]
        signed = signed_members(self.publish, key, VERSION, archive)
        refused = "验证更新失败: "
        mismatch = refused + "the signature does not match the publisher key for this version and sha256"

        def poison(served):
            got = hashlib.sha256(served).hexdigest()[:12]
            return f"{refused}the archive's sha256 ({got}…) is not the manifest's ({signed['sha256'][:12]}…)"

        cases = [  # name, manifest members, archive served, last line of standard error (None: installed)
            ("signed", signed, archive, None),
            ("unsigned", {}, archive, refused + "the update carries no signature"),
            ("hash-only", {"sha256": signed["sha256"]}, archive, refused + "the update carries no signature"),
            ("another-key", signed_members(self.publish, stranger, VERSION, archive), archive, mismatch),
            ("another-version", signed_members(self.publish, key, "2.4.0", archive), archive, mismatch),
            ("tampered", signed, tampered, poison(tampered)),
            ("truncated", signed, truncated, poison(truncated)),
        ]
        for name, members, served, error in cases:
            server = self.server(archive=served, manifest_extra=members)
            app = self.install(f"signed-{name}", cli=self.signed_cli)
            app.write("version.txt", "1.0.0")
            try:
                before = app.snapshot()
                r = app.run("update", "--quiet", "--manifest", server.url("/version.json"))
                if error is None:
                    expect(r.returncode == 0, f"{name}: exit {r.returncode}: {r.stderr}")
                    expect(app.read("version.txt") == VERSION.encode(), f"{name}: version not recorded")
                    expect(app.read("readme.txt") == b"Tovrane\n", name)
                    expect(app.temp_archives() == [], f"{name}: {app.temp_archives()}")
                    continue
                expect(r.returncode == 1, f"{name}: exit {r.returncode}: {r.stderr}")
                expect(lines(r.stderr)[-1] == error, f"{name}: {r.stderr!r}")
                # Nothing extracted, version.txt as it was, and no archive left behind.
                expect(app.snapshot() == before, f"{name}: files changed")
                fetched = served != archive
                expect(server.seen("/tovrane-update.zip") == (1 if fetched else 0),
                       f"{name}: requests {server.requests}")
                if not fetched:
                    # The check alone refuses it, too.
                    r = app.run("check", "--manifest", server.url("/version.json"))
                    expect(r.returncode == 1 and lines(r.stderr)[-1] == error, f"{name}: check {r.stderr!r}")
            finally:
                server.stop()

    def test_archive_hash_without_a_publisher_key(self):
        right = hashlib.sha256(self.archive).hexdigest()
        wrong = hashlib.sha256(b"another archive").hexdigest()
        cases = [  # name, manifest members, last line of standard error (None: installed)
            ("right-hash", {"sha256": right}, None),
            ("right-hash-unchecked-signature", {"sha256": right, "signature": "not judged without a key"}, None),
            ("wrong-hash", {"sha256": wrong},
             f"验证更新失败: the archive's sha256 ({right[:12]}…) is not the manifest's ({wrong[:12]}…)"),
            ("malformed-hash", {"sha256": "12ab"}, "验证更新失败: sha256 is not 64 hex digits"),
        ]
        for name, members, error in cases:
            server = self.server(manifest_extra=members)
            app = self.install(f"hash-{name}")
            app.write("version.txt", "1.0.0")
            try:
                before = app.snapshot()
                r = app.run("update", "--quiet", "--manifest", server.url("/version.json"))
                if error is None:
                    expect(r.returncode == 0, f"{name}: exit {r.returncode}: {r.stderr}")
                    expect(app.read("version.txt") == VERSION.encode(), name)
                    continue
                expect(r.returncode == 1, f"{name}: exit {r.returncode}: {r.stderr}")
                expect(lines(r.stderr)[-1] == error, f"{name}: {r.stderr!r}")
                expect(app.snapshot() == before, f"{name}: files changed")
            finally:
                server.stop()

    def test_no_gtk_or_webkit_linked(self):
        r = subprocess.run(["ldd", self.cli], capture_output=True, text=True, check=True)
        libs = [line.split()[0] for line in r.stdout.splitlines() if line.strip()]
        expect(libs and not [lib for lib in libs if re.search(r"gtk|gdk|webkit|javascriptcore|soup", lib)], libs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", default="build/quillmere-cli")
    ap.add_argument("--signed-cli", default="build/quillmere-cli-testkey")
    ap.add_argument("--publish", default="build/quillmere-publish")
    ap.add_argument("-k", "--filter", default="")
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="quillmere-cli-")
    suite = Suite(os.path.abspath(args.cli), root, os.path.abspath(args.signed_cli), os.path.abspath(args.publish))
    names = [n for n in dir(suite) if n.startswith("test_") and args.filter in n]
    failures = 0
    for name in names:
        started = time.monotonic()
        try:
            getattr(suite, name)()
            print(f"ok    {name} ({time.monotonic() - started:.1f}s)", flush=True)
        except Exception:
            failures += 1
            print(f"FAIL  {name}", flush=True)
            traceback.print_exc()
    print(f"{len(names) - failures} passed, {failures} failed")
    if not names:
        print("no case matches", args.filter)
        return 1
    if not failures:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
