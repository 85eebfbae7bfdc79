// The HTTP client against a TLS server started as a child process.
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/http_fetch.h"
#include "support/update_test_utils.h"

namespace {

using namespace std::chrono_literals;
using qm::net::HttpError;
using qm_test::closed_port;
using qm_test::fetch;

// Server certificates are checked against the system's roots: a self-signed
// certificate on a loopback TLS server is refused.
TEST(HttpClient, UntrustedCertificateIsRefused) {
    qm_test::ScratchFolder dir;
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + key +
                             "' -out '" + cert + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const int port = closed_port();
    const std::string script =
        "import http.server,ssl,sys\n"
        "s=http.server.HTTPServer(('127.0.0.1',int(sys.argv[1])),http.server.SimpleHTTPRequestHandler)\n"
        "c=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER);c.load_cert_chain(sys.argv[2],sys.argv[3])\n"
        "s.socket=c.wrap_socket(s.socket,server_side=True)\n"
        "s.serve_forever()\n";
    // The child replaces itself with python3. If exec fails it leaves through _exit(127), so it
    // never returns into the test runner and never runs the remaining tests a second time.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execlp("python3", "python3", "-c", script.c_str(), std::to_string(port).c_str(), cert.c_str(), key.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait until it listens.
    bool up = false;
    // Polls with plain TCP connects, no TLS handshake, up to 300 tries 50 ms apart, roughly 15
    // seconds in all.
    for (int i = 0; i < 300 && !up; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (!up) std::this_thread::sleep_for(50ms);
    }
    std::optional<HttpError> err;
    // The fetch happens only once the server listens. The child is killed and reaped before any
    // ASSERT, because a failed ASSERT returns early and would leave the server running.
    if (up) err = fetch("https://127.0.0.1:" + std::to_string(port) + "/").error;
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(up) << "the TLS server did not start";
    ASSERT_TRUE(err);
    const std::string start = "error sending request for url (https://127.0.0.1:" + std::to_string(port) + "/): ";
    // rfind with position 0 is a prefix test: it yields 0 only when the text starts with start.
    EXPECT_EQ(err->text.rfind(start, 0), 0u) << err->text;
    EXPECT_NE(err->text.find("certificate"), std::string::npos) << err->text;
}

}  // namespace
