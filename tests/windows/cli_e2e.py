#!/usr/bin/env python3
"""quillmere-cli.exe under Wine against a loopback update server.

Installs archives made by Info-ZIP and by Python's zipfile (nested folders,
UTF-8 and code page 437 names, names that would leave the folder) into the
folder of the .exe, checks the recorded version and the Windows temporary
folder, starts a stand-in game built with mingw that records its command line
and working folder, and sees the update refused while that game runs.
quillmere-publish.exe makes a key and signs an archive there; the manifest it
writes is checked by both publish tools and its hash by quillmere-cli.exe.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "demo"))
from update_server import UpdateServer  # noqa: E402

ARGS = None
RUNNING = "检测到游戏正在运行，请先关闭游戏后再进行更新"


def windows_path(path):
    """A path of this machine as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine(*argv, cwd=None, env_extra=None, capture=True, out_dir=None):
    env = dict(os.environ)
    env.update(env_extra or {})
    cmd = [ARGS.wine_run, ARGS.prefix, *argv]
    if capture:
        r = subprocess.run(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")
    # A started game inherits the output handles: files, not pipes that would stay open.
    with open(os.path.join(out_dir, "out.txt"), "wb") as o, open(os.path.join(out_dir, "err.txt"), "wb") as e:
        code = subprocess.run(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                              timeout=300).returncode
    with open(os.path.join(out_dir, "out.txt"), "rb") as o, open(os.path.join(out_dir, "err.txt"), "rb") as e:
        return code, o.read().decode("utf-8", "replace"), e.read().decode("utf-8", "replace")


def windows_temp_folder():
    code, out, _ = wine("cmd", "/c", "echo %TEMP%")
    assert code == 0, out
    code, unix, _ = wine("winepath", "-u", out.strip())
    assert code == 0, unix
    return unix.strip()


def processes_named(comm):
    """PIDs whose Linux process name is `comm` (Wine runs each Windows program as one)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/comm", "rb") as f:
                if f.read().decode("utf-8", "replace").strip() == comm:
                    found.append(int(pid))
        except OSError:
            pass
    return found


def wait_for(pred, timeout=30.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def infozip_archive(work):
    """Info-ZIP `zip`: nested folders, an empty one, and names stored as the raw
    bytes of the file names with no UTF-8 flag, which readers take as code page
    437: one made from cp437 bytes (as a DOS tool writes it), one from UTF-8."""
    stage = os.path.join(work, "infozip-stage").encode()
    raw = {
        b"Zentha.exe": b"MZ" + bytes(range(256)) * 40,
        b"data/maps/valley.map": b"valley\n" * 300,
        "Grüße/Ölfeld.txt".encode("cp437"): b"cp437 bytes\n",
        "data/深层/地图.txt".encode(): "地图数据\n".encode(),
    }
    for rel, data in raw.items():
        path = os.path.join(stage, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(stage, b"saves"))
    out = os.path.join(work, "infozip.zip")
    subprocess.run(["zip", "-q", "-r", out, "."], cwd=stage, check=True, env=dict(os.environ, LC_ALL="C"))
    with zipfile.ZipFile(out) as zf:
        assert not any(i.flag_bits & 0x800 for i in zf.infolist())
    with open(out, "rb") as f:
        return f.read(), {rel.decode("cp437"): data for rel, data in raw.items()}


class Cp437Info(zipfile.ZipInfo):
    """An entry whose name is stored in code page 437, without the UTF-8 flag."""

    def _encodeFilenameFlags(self):
        return self.filename.encode("cp437"), self.flag_bits


def python_archive(work):
    """Python zipfile: deflated and stored entries, UTF-8 and cp437 names, escape attempts."""
    files = {
        "game/readme.txt": b"Tovrane 3.0\n",
        "game/level/深 层/数据.bin": bytes(range(256)) * 100,
        "Grüße/Ölfeld.txt": "cp437 name\n".encode(),
    }
    out = os.path.join(work, "python.zip")
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("game/readme.txt", files["game/readme.txt"])
        zf.writestr(zipfile.ZipInfo("game/level/深 层/"), b"")
        zf.writestr("game/level/深 层/数据.bin", files["game/level/深 层/数据.bin"], compress_type=zipfile.ZIP_STORED)
        zf.writestr(Cp437Info("Grüße/Ölfeld.txt"), files["Grüße/Ölfeld.txt"])
        zf.writestr("../evil.txt", b"escaped")
        zf.writestr("..\\evil-backslash.txt", b"escaped")
        zf.writestr("game/../../evil-inner.txt", b"escaped")
    with zipfile.ZipFile(out) as zf:  # the cp437 entry really lacks the UTF-8 flag
        flags = {i.filename: i.flag_bits & 0x800 for i in zf.infolist()}
        assert flags["Grüße/Ölfeld.txt"] == 0 and flags["game/readme.txt"] == 0
        assert flags["game/level/深 层/数据.bin"] == 0x800
    with open(out, "rb") as f:
        return f.read(), files


class CliUnderWine(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qm-wine-cli-")
        # The outer folder stands in for the folder the escape attempts aim at.
        self.install = os.path.join(self.root, "outer", "Tovrane 游戏")
        os.makedirs(self.install)
        shutil.copy(ARGS.cli, os.path.join(self.install, "quillmere-cli.exe"))
        self.cli = os.path.join(self.install, "quillmere-cli.exe")
        self.elsewhere = os.path.join(self.root, "elsewhere")
        os.makedirs(self.elsewhere)
        self.temp = windows_temp_folder()
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.httpd.shutdown()
        for pid in processes_named("Zentha.exe"):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    def serve(self, version, archive):
        s = UpdateServer(port=0, version=version, archive=archive).start()
        self.servers.append(s)
        return s

    def temp_archives(self):
        return {n for n in os.listdir(self.temp) if n.startswith("game-update-") and n.endswith(".zip")}

    def update(self, server):
        return wine(self.cli, "update", "--manifest", server.url("/version.json"), cwd=self.elsewhere)

    def read(self, rel):
        with open(os.path.join(self.install, rel), "rb") as f:
            return f.read()

    def test_info_zip_then_python_archive_install_beside_the_exe(self):
        before = self.temp_archives()
        archive, files = infozip_archive(self.root)
        code, out, err = self.update(self.serve("2.0.0-infozip", archive))
        self.assertEqual(code, 0, out + err)
        self.assertIn("更新完成！", out)
        for rel, data in files.items():
            self.assertEqual(self.read(rel), data, rel)
        self.assertTrue(os.path.isdir(os.path.join(self.install, "saves")))
        self.assertEqual(self.read("version.txt"), b"2.0.0-infozip")
        self.assertEqual(self.temp_archives(), before, "the temporary archive is deleted")

        archive, files = python_archive(self.root)
        server = self.serve("3.0.0-python", archive)
        code, out, err = self.update(server)
        self.assertEqual(code, 0, out + err)
        for rel, data in files.items():
            self.assertEqual(self.read(rel), data, rel)
        self.assertEqual(self.read("version.txt"), b"3.0.0-python")
        self.assertEqual(self.read("Zentha.exe")[:2], b"MZ")  # earlier files stay
        outer = os.path.dirname(self.install)
        self.assertEqual(sorted(os.listdir(outer)), ["Tovrane 游戏"])
        self.assertEqual(sorted(os.listdir(self.root)), ["elsewhere", "infozip-stage", "infozip.zip", "outer",
                                                         "python.zip"])
        self.assertEqual(self.temp_archives(), before)
        self.assertEqual(server.seen("/tovrane-update.zip"), 1)

        code, out, err = self.update(server)  # current now: nothing fetched
        self.assertEqual((code, out.strip()), (0, "已是最新版本"), err)
        self.assertEqual(server.seen("/tovrane-update.zip"), 1)

    def test_broken_archive_keeps_version_and_leaves_the_temp_archive(self):
        with open(os.path.join(self.install, "version.txt"), "wb") as f:
            f.write(b"1.0.0")
        before = self.temp_archives()
        code, out, err = self.update(self.serve("2.0.0", b"not a zip at all"))
        self.assertEqual(code, 1, out + err)
        self.assertTrue(err.strip().splitlines()[-1].startswith("读取ZIP文件失败: "), err)
        self.assertEqual(self.read("version.txt"), b"1.0.0")
        left = self.temp_archives() - before
        self.assertEqual(len(left), 1, "the download stays in the Windows temporary folder")
        for name in left:
            with open(os.path.join(self.temp, name), "rb") as f:
                self.assertEqual(f.read(), b"not a zip at all")
            os.remove(os.path.join(self.temp, name))

    def test_launch_records_command_line_and_the_running_game_blocks_updates(self):
        shutil.copy(ARGS.game, os.path.join(self.install, "Zentha.exe"))
        record = os.path.join(self.root, "record.txt")
        env = {"QM_RECORD_TO": windows_path(record), "QM_RECORD_LINGER_MS": "120000"}
        code, out, err = wine(self.cli, "launch", cwd=self.elsewhere, env_extra=env, capture=False,
                              out_dir=self.root)
        self.assertEqual(code, 0, out + err)
        self.assertEqual(out.strip(), "游戏已启动")
        wait_for(lambda: os.path.exists(record), what="the game's record")
        with open(record, encoding="utf-8") as f:
            command_line, cwd = f.read().splitlines()
        exe = windows_path(os.path.join(self.install, "Zentha.exe"))
        self.assertEqual(command_line, f'"{exe}" -launcher')
        self.assertEqual(cwd.rstrip("\\"), windows_path(self.elsewhere))  # inherited, not the install folder
        wait_for(lambda: processes_named("Zentha.exe"), what="the game process")

        # While it runs, an update is refused before anything is downloaded.
        server = self.serve("9.9.9", b"PK never fetched")
        code, out, err = self.update(server)
        self.assertEqual(code, 3, out + err)
        self.assertEqual(err.strip().splitlines()[-1], RUNNING)
        self.assertEqual(server.seen("/tovrane-update.zip"), 0)
        self.assertFalse(os.path.exists(os.path.join(self.install, "version.txt")))

        with open(record + ".stop", "wb"):
            pass
        wait_for(lambda: not processes_named("Zentha.exe"), what="the game to end")
        code, out, err = self.update(server)
        self.assertNotEqual(code, 3, out + err)  # no longer refused (that archive is no ZIP)
        self.assertEqual(server.seen("/tovrane-update.zip"), 1)

        # Arguments after -- go to the game, quoted the Windows way.
        os.remove(record)
        env["QM_RECORD_LINGER_MS"] = "0"
        code, out, err = wine(self.cli, "launch", "--", "-windowed", "two words", "名字", cwd=self.elsewhere,
                              env_extra=env, capture=False, out_dir=self.root)
        self.assertEqual(code, 0, out + err)
        wait_for(lambda: os.path.exists(record), what="the second record")
        with open(record, encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines()[0], f'"{exe}" -windowed "two words" 名字')

    def test_missing_game_fails_with_its_text(self):
        code, out, err = wine(self.cli, "launch", cwd=self.elsewhere)
        self.assertEqual(code, 1, out + err)
        self.assertEqual(err.strip(), "游戏文件不存在")

    def test_publisher_key_and_signed_manifest_made_on_windows(self):
        key = os.path.join(self.elsewhere, "发布 key.pem")
        code, out, err = wine(ARGS.publish, "keygen", "--out", windows_path(key), cwd=self.elsewhere)
        self.assertEqual(code, 0, out + err)
        public = out.strip()
        self.assertEqual(len(public), 44, out)
        with open(key, "rb") as f:
            self.assertTrue(f.read().startswith(b"-----BEGIN PRIVATE KEY-----\n"))
        code, out, err = wine(ARGS.publish, "keygen", "--out", windows_path(key), cwd=self.elsewhere)
        self.assertEqual(code, 1, out + err)  # an existing key is never overwritten
        self.assertNotIn("PRIVATE KEY", out + err)

        data, _ = python_archive(self.root)
        archive = os.path.join(self.root, "python.zip")
        manifest = os.path.join(self.elsewhere, "version.json")
        code, out, err = wine(ARGS.publish, "sign", "--key", windows_path(key), "--version", "3.0.0",
                              "--url", "-", "-o", windows_path(manifest), windows_path(archive), cwd=self.elsewhere)
        self.assertEqual(code, 0, out + err)
        with open(manifest, encoding="utf-8") as f:
            members = json.load(f)
        verify = [ARGS.publish, "verify", "--public-key", public, windows_path(manifest)]
        code, out, err = wine(*verify, windows_path(archive), cwd=self.elsewhere)
        self.assertEqual(code, 0, out + err)
        if ARGS.linux_publish and os.path.exists(ARGS.linux_publish):  # read on the other system
            r = subprocess.run([ARGS.linux_publish, "verify", "--public-key", public, manifest, archive],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        tampered = os.path.join(self.elsewhere, "tampered.zip")
        with open(tampered, "wb") as f:
            f.write(data[:-1] + bytes([data[-1] ^ 1]))
        code, out, err = wine(*verify, windows_path(tampered), cwd=self.elsewhere)
        self.assertEqual(code, 1, out + err)

        # The launcher built without a key still holds the archive to the manifest's hash.
        extra = {"sha256": members["sha256"], "signature": members["signature"]}
        bad = UpdateServer(port=0, version="3.0.0", archive=data[:-1] + bytes([data[-1] ^ 1]),
                           manifest_extra=extra).start()
        self.servers.append(bad)
        code, out, err = self.update(bad)
        self.assertEqual(code, 1, out + err)
        self.assertTrue(err.strip().splitlines()[-1].startswith("验证更新失败: the archive's sha256 ("), err)
        self.assertFalse(os.path.exists(os.path.join(self.install, "version.txt")))
        good = UpdateServer(port=0, version="3.0.0", archive=data, manifest_extra=extra).start()
        self.servers.append(good)
        code, out, err = self.update(good)
        self.assertEqual(code, 0, out + err)
        self.assertEqual(self.read("version.txt"), b"3.0.0")



def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--cli", required=True)
    p.add_argument("--game", required=True, help="the recording stand-in program")
    p.add_argument("--prefix", required=True)
    p.add_argument("--wine-run", required=True)
    p.add_argument("--publish", required=True, help="quillmere-publish.exe")
    p.add_argument("--linux-publish", help="a quillmere-publish built for this machine, if any")
    ARGS, rest = p.parse_known_args()
    result = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result
    failed = len(result.failures) + len(result.errors)
    print(f"{result.testsRun - failed - len(result.skipped)} passed, {failed} failed, {len(result.skipped)} skipped")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
