#!/usr/bin/env python3
"""Writes the checked-in seed corpora under fuzz/corpus/.

Archives come from Python's zipfile and Info-ZIP `zip` with each method they
offer, plus a hand-assembled zstd entry (neither tool writes method 93; the
`zstd` tool compresses it). Run from anywhere; outputs replace the old ones.
"""
import io
import json
import os
import shutil
import struct
import subprocess
import tempfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

TEXT = b"Tovrane game data line\n" * 6
MAP = bytes(range(64)) * 2


def put(folder, name, data):
    os.makedirs(os.path.join(CORPUS, folder), exist_ok=True)
    with open(os.path.join(CORPUS, folder, name), "wb") as f:
        f.write(data)


def python_zip(method, extra=None, zip64=False):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=method) as z:
        z.writestr("readme.txt", TEXT)
        z.writestr("maps/", b"")
        info = zipfile.ZipInfo("maps/valley.map")
        info.compress_type = method
        info.external_attr = (0o100755 << 16)
        info.create_system = 3
        z.writestr(info, MAP)
        z.writestr("empty.txt", b"")
        if zip64:
            with z.open("big.bin", "w", force_zip64=True) as f:
                f.write(TEXT)
        if extra:
            extra(z)
    return buf.getvalue()


def odd_names(z):
    for name in ("../escape.txt", "/absolute.txt", "a/../../b.txt", "C:/drive.txt", "ok/./x\\y.txt",
                 "\u6e38\u620f/\u8bf4\u660e.txt"):
        z.writestr(name, b"x")


def info_zip(method, *extra_args, stdin=False):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        os.makedirs(os.path.join(src, "maps"))
        with open(os.path.join(src, "readme.txt"), "wb") as f:
            f.write(TEXT)
        with open(os.path.join(src, "maps", "valley.map"), "wb") as f:
            f.write(MAP)
        os.chmod(os.path.join(src, "maps", "valley.map"), 0o755)
        out = os.path.join(tmp, "out.zip")
        if stdin:
            # Streamed: sizes and CRC follow the data in a descriptor.
            subprocess.run(["zip", "-q", "-Z", method, *extra_args, out, "-"], input=TEXT, check=True)
        else:
            subprocess.run(["zip", "-q", "-r", "-X", "-Z", method, *extra_args, out, "readme.txt", "maps"],
                           cwd=src, check=True)
        with open(out, "rb") as f:
            return f.read()


def zstd_zip():
    """One zstd entry (method 93) in a classic container."""
    frame = subprocess.run(["zstd", "-q", "-c", "-19"], input=TEXT, capture_output=True, check=True).stdout
    name = b"readme.txt"
    crc = zlib.crc32(TEXT)
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, 93, 0, 0x21, crc, len(frame), len(TEXT), len(name), 0)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x033F, 63, 0, 93, 0, 0x21, crc, len(frame),
                          len(TEXT), len(name), 0, 0, 0, 0, 0o100644 << 16, 0)
    body = local + name + frame
    directory = central + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(directory), len(body), 0)
    return body + directory + end


def archives():
    seeds = {
        "py-stored.zip": python_zip(zipfile.ZIP_STORED),
        "py-deflated.zip": python_zip(zipfile.ZIP_DEFLATED),
        "py-bzip2.zip": python_zip(zipfile.ZIP_BZIP2),
        "py-lzma-unsupported.zip": python_zip(zipfile.ZIP_LZMA),
        "py-zip64.zip": python_zip(zipfile.ZIP_DEFLATED, zip64=True),
        "py-odd-names.zip": python_zip(zipfile.ZIP_STORED, extra=odd_names),
        "infozip-store.zip": info_zip("store"),
        "infozip-deflate.zip": info_zip("deflate"),
        "infozip-bzip2.zip": info_zip("bzip2"),
        "infozip-stream.zip": info_zip("deflate", stdin=True),
        "infozip-encrypted.zip": info_zip("deflate", "-P", "secret"),
        "zstd.zip": zstd_zip(),
    }
    # A self-extractor stub in front of an archive whose offsets ignore it.
    seeds["prefixed-stub.zip"] = b"MZ stub " * 8 + seeds["py-deflated.zip"]
    for name, data in seeds.items():
        put("archives", name, data)


def manifests():
    docs = {
        "object.json": b'{"version":"1.0.2","download_url":"http://127.0.0.1:8899/game-1.0.2.zip"}',
        "array.json": b'["1.0.2", "http://127.0.0.1:8899/u.zip"]',
        "extra-members.json": json.dumps({"build": 17, "version": "2.0", "notes": [1.5e3, None, True, {"a": []}],
                                          "download_url": "u"}, indent=2).encode(),
        "escapes.json": b'{"version":"\\u6e38\\u620f \\ud83d\\ude00 \\"q\\"\\t","download_url":"\\/x\\\\y"}\n',
        "missing.json": b'{"version":"1"}',
        "wrong-type.json": b'{"version":1,"download_url":"u"}',
        "trailing.json": b'{"version":"1","download_url":"u"} x',
        "numbers.json": b'{"n":[0,-0,1e-7,-12.5E+3,123456789012345678901234567890],"version":"v","download_url":"u"}',
    }
    for name, data in docs.items():
        put("manifests", name, data)


def messages():
    msgs = {
        "check-version.json": {"kind": "invoke", "id": 1, "cmd": "check_version", "args": {}},
        "check-version-url.json": {"kind": "invoke", "id": 2, "cmd": "check_version",
                                   "args": {"versionUrl": "http://127.0.0.1:8899/version.json"}},
        "process.json": {"kind": "invoke", "id": 3, "cmd": "check_game_process", "args": {"processName": "Zentha.exe"}},
        "download.json": {"kind": "invoke", "id": 4.5, "cmd": "download_update",
                          "args": {"url": "http://127.0.0.1:8899/u.zip", "version": "1.0.2"}},
        "download-missing.json": {"kind": "invoke", "id": 5, "cmd": "download_update", "args": {"url": "u"}},
        "launch.json": {"kind": "invoke", "id": 6, "cmd": "launch_game",
                        "args": {"gameExe": "Zentha.exe", "launchArgs": ["-launcher", "\u6e38\u620f"]}},
        "launch-bad-args.json": {"kind": "invoke", "id": 7, "cmd": "launch_game", "args": {"launchArgs": [1, None]}},
        "unknown.json": {"kind": "invoke", "id": 8, "cmd": "format_disk", "args": None},
        "window.json": {"kind": "window", "id": 9, "op": "minimize"},
    }
    for name, msg in msgs.items():
        put("messages", name, json.dumps(msg, ensure_ascii=False).encode())


if __name__ == "__main__":
    shutil.rmtree(CORPUS, ignore_errors=True)
    archives()
    manifests()
    messages()
