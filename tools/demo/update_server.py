"""A small update server: a version manifest and an update archive over HTTP.

Used by the demo (tools/demo/run-demo.sh) and by the end-to-end tests, which
read its request log to see what the launcher asked for.
"""

import argparse
import io
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def zip_folder(folder):
    """The folder's files as ZIP bytes, executables marked as such."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(root, name)
                arc = os.path.relpath(path, folder).replace(os.sep, "/")
                info = zipfile.ZipInfo(arc, date_time=(2026, 1, 1, 0, 0, 0))
                info.create_system = 3
                info.external_attr = (os.stat(path).st_mode & 0xFFFF) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    zf.writestr(info, f.read())
    return buf.getvalue()


def signed_members(publish_tool, key_file, version, archive):
    """sha256 and signature for `archive`, made by quillmere-publish with `key_file`."""
    with tempfile.NamedTemporaryFile(suffix=".zip") as f:
        f.write(archive)
        f.flush()
        out = subprocess.run([publish_tool, "sign", "--key", key_file, "--version", version, "--url", "-", f.name],
                             capture_output=True, text=True, check=True).stdout
    manifest = json.loads(out)
    return {"sha256": manifest["sha256"], "signature": manifest["signature"]}


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that goes away mid-request (a launcher closed during a download) is normal.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


class UpdateServer:
    """Serves /version.json and /<archive name>; every request is logged."""

    def __init__(self, host="127.0.0.1", port=8899, version="1.0.0", archive=b"",
                 archive_name="tovrane-update.zip", rate=0, manifest_delay=0.0, download_url=None,
                 manifest_extra=None):
        self.version = version
        self.download_url = download_url  # the manifest's archive address when not our own
        self.manifest_extra = manifest_extra or {}  # further members, such as sha256 and signature
        self.archive = archive
        self.archive_name = archive_name
        self.rate = rate  # bytes per second; 0 means as fast as possible
        self.manifest_delay = manifest_delay
        # Set to answer a delayed manifest request at once (tests hold the check until they have seen it).
        self.manifest_released = threading.Event()
        self.requests = []
        self.completed = []  # paths whose whole body was sent
        self._lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                with server._lock:
                    server.requests.append(self.path)
                if self.path == "/version.json":
                    if server.manifest_delay:
                        server.manifest_released.wait(server.manifest_delay)
                    body = json.dumps({
                        "version": server.version,
                        "download_url": server.download_url or server.url("/" + server.archive_name),
                        **server.manifest_extra,
                    }).encode()
                    self._send(200, "application/json", body)
                elif self.path == "/" + server.archive_name:
                    if self._send(200, "application/zip", server.archive, server.rate):
                        with server._lock:
                            server.completed.append(self.path)
                else:
                    self._send(404, "text/html", b"<html><body>404 Not Found</body></html>")

            def _send(self, status, ctype, body, rate=0):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                step = max(1, rate // 20) if rate else len(body) or 1
                try:
                    for i in range(0, len(body), step):
                        self.wfile.write(body[i:i + step])
                        if rate:
                            self.wfile.flush()
                            time.sleep(step / rate)
                    self.wfile.flush()
                    return True
                except (BrokenPipeError, ConnectionResetError):
                    return False

        self.httpd = QuietServer((host, port), Handler)
        self.port = self.httpd.server_address[1]
        self._thread = None

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def seen(self, path):
        with self._lock:
            return self.requests.count(path)

    def sent(self, path):
        with self._lock:
            return self.completed.count(path)

    def start(self):
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def main():
    ap = argparse.ArgumentParser(description="Quillmere demo update server")
    ap.add_argument("--port", type=int, default=8899)
    ap.add_argument("--version", default="1.0.0")
    ap.add_argument("--game-dir", default=os.path.join(os.path.dirname(__file__), "game"))
    ap.add_argument("--padding-mib", type=int, default=24,
                    help="extra data in the archive, so the progress bar has something to show")
    ap.add_argument("--rate-mib", type=float, default=8.0, help="download speed in MiB/s (0: unlimited)")
    ap.add_argument("--manifest-delay", type=float, default=1.0)
    ap.add_argument("--sign-key", help="sign the manifest with this private key (quillmere-publish keygen)")
    ap.add_argument("--publish-tool", default="quillmere-publish", help="the quillmere-publish program")
    ap.add_argument("--tamper", action="store_true",
                    help="serve an archive changed after signing, to see the launcher refuse it")
    args = ap.parse_args()

    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        archive = zip_folder(args.game_dir)
        with zipfile.ZipFile(io.BytesIO(archive)) as src:
            for info in src.infolist():
                zf.writestr(info, src.read(info.filename))
        if args.padding_mib:
            # Incompressible, so the download takes a moment.
            rnd = (os.urandom(1 << 20) for _ in range(args.padding_mib))
            zf.writestr(zipfile.ZipInfo("data/world.pak", date_time=(2026, 1, 1, 0, 0, 0)), b"".join(rnd))
    archive = buf.getvalue()
    extra = signed_members(args.publish_tool, args.sign_key, args.version, archive) if args.sign_key else {}
    if args.tamper:
        middle = len(archive) // 2
        archive = archive[:middle] + bytes([archive[middle] ^ 1]) + archive[middle + 1:]
    server = UpdateServer(port=args.port, version=args.version, archive=archive,
                          archive_name=f"tovrane-{args.version}.zip",
                          rate=int(args.rate_mib * (1 << 20)), manifest_delay=args.manifest_delay,
                          manifest_extra=extra)
    signed = " signed" if extra else ""
    tampered = ", archive tampered with" if args.tamper else ""
    print(f"demo update server on {server.url('/version.json')} (version {args.version}{signed}{tampered})",
          flush=True)
    try:
        server.httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
