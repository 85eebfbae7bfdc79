/*
 * Exercises the update check against loopback HTTP servers. Each test writes a version.txt into a
 * scratch folder, points check_version_in or the public check_version at a served manifest, and
 * compares the CheckVersionResult member by member. Cases cover decoding the body as an object or
 * a two-element array, extra fields, a size limit, redirects, sha256 and signature checks under a
 * policy with or without a publisher key, exact comparison of the local version, request errors,
 * stall time-outs, hung servers and the default URL. A failed result carries only its error text,
 * with every version field empty.
 */
#include "update/check_version.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_server.h"
#include "support/test_publisher.h"
#include "support/update_test_utils.h"
#include "update/manifest.h"
#include "update/update_internal.h"

namespace {

using namespace std::chrono_literals;
using qm::CheckVersionResult;
using qm_test::LoopbackHttpServer;
using qm_test::ScratchFolder;
using qm_test::TestConnection;
using qm_test::TestRequest;

// The check reports the download URL back and the tests never request it, so the unreachable port
// does not matter.
const std::string manifest = R"({"version":"1.2.0","download_url":"http://127.0.0.1:1/game-1.2.0.zip"})";

// One server for the table: each path gives one kind of answer.
LoopbackHttpServer manifest_server() {
    return LoopbackHttpServer([](const TestRequest& r, TestConnection& c) {
        const std::string& p = r.target;
        // /r/N answers with a 302 to /r/N-1 until N is 0. /r/10 reaches the manifest after 10
        // redirects. /r/11 fails when /r/1 would issue the eleventh, which is why the error names
        // /r/1.
        if (p.rfind("/r/", 0) == 0) {  // /r/N: N redirects, then the manifest
            // atoi of the text after "/r/"; a non-number reads as 0 and serves the manifest.
            int n = std::atoi(p.c_str() + 3);
            if (n == 0) c.send(qm_test::http_response(200, manifest, "application/json"));
            else c.send(qm_test::http_response(302, "", "text/plain", "Location: /r/" + std::to_string(n - 1) + "\r\n"));
            return;
        }
        // Static, so the table, including its megabyte of padding, is built once for every server
        // made by this function.
        static const std::map<std::string, std::pair<int, std::string>> routes = {
            {"/ok", {200, manifest}},
            {"/404", {404, "<!DOCTYPE html><html><body>Not Found</body></html>"}},
            {"/500", {500, manifest}},
            {"/empty", {200, ""}},
            {"/bom", {200, "\xef\xbb\xbf" + manifest}},
            {"/extra", {200, R"({"notes":{"zh":"新"},"version":"1.2.0","size":[1,2],"download_url":"u"})"}},
            {"/number", {200, R"({"version":2,"download_url":"u"})"}},
            {"/missing", {200, R"({"version":"1.2.0"})"}},
            {"/array2", {200, R"(["1.2.0","u"])"}},
            {"/array1", {200, R"(["1.2.0"])"}},
            {"/array3", {200, R"(["1.2.0","u","x"])"}},
            {"/big", {200, R"({"version":"1","download_url":"u","pad":")" + std::string(1024 * 1024, 'p') + "\"}"}},
        };
        auto it = routes.find(p);
        // Unknown paths get nothing sent back.
        if (it == routes.end()) return;
        c.send(qm_test::http_response(it->second.first, it->second.second, "application/json"));
    });
}

// UpdatePolicy{} carries no publisher key, so signatures are not judged here.
CheckVersionResult check(const std::string& url, const ScratchFolder& dir, qm::net::HttpOptions options = {}) {
    return qm::detail::check_version_in(url, dir.path(), options, qm::UpdatePolicy{});
}

// The status code is ignored: a 500 with a valid body succeeds, and a 404 fails only because its
// HTML body cannot be decoded.
TEST(CheckVersion, AnswersByResponse) {
    auto server = manifest_server();
    struct Case {
        std::string path;
        std::optional<std::string> server_version;  // none: the check fails
        std::optional<std::string> download_url;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"/ok", "1.2.0", "http://127.0.0.1:1/game-1.2.0.zip", ""},
        {"/500", "1.2.0", "http://127.0.0.1:1/game-1.2.0.zip", ""},  // the status is ignored
        {"/extra", "1.2.0", "u", ""},
        {"/array2", "1.2.0", "u", ""},
        {"/r/10", "1.2.0", "http://127.0.0.1:1/game-1.2.0.zip", ""},
        {"/404", {}, {}, "解析版本信息失败: error decoding response body: expected value at line 1 column 1"},
        {"/empty", {}, {}, "解析版本信息失败: error decoding response body: EOF while parsing a value at line 1 column 0"},
        {"/bom", {}, {}, "解析版本信息失败: error decoding response body: expected value at line 1 column 1"},
        {"/number", {}, {},
         "解析版本信息失败: error decoding response body: invalid type: integer `2`, expected a string at line 1 column 12"},
        {"/missing", {}, {}, "解析版本信息失败: error decoding response body: missing field `download_url` at line 1 column 19"},
        {"/array1", {}, {},
         "解析版本信息失败: error decoding response body: invalid length 1, expected struct VersionInfo with 2 elements at line 1 column 9"},
        {"/array3", {}, {}, "解析版本信息失败: error decoding response body: trailing characters at line 1 column 14"},
        {"/big", {}, {}, "解析版本信息失败: request or response body error: the body is larger than 1048576 bytes"},
        {"/r/11", {}, {}, "请求失败: error following redirect for url (" + server.url("/r/1") + "): too many redirects"},
    };
    for (const auto& c : cases) {
        ScratchFolder dir;
        // A local 1.0.0 differs from the served 1.2.0, so every successful case needs an update.
        qm_test::write_bytes(dir / "version.txt", "1.0.0");
        CheckVersionResult r = check(server.url(c.path), dir);
        if (c.server_version) {
            EXPECT_TRUE(r.success) << c.path << ": " << r.error.value_or("");
            EXPECT_EQ(r.local_version, std::optional<std::string>("1.0.0")) << c.path;
            EXPECT_EQ(r.server_version, c.server_version) << c.path;
            EXPECT_EQ(r.download_url, c.download_url) << c.path;
            EXPECT_TRUE(r.need_update) << c.path;
            EXPECT_EQ(r.error, std::nullopt) << c.path;
        } else {
            EXPECT_FALSE(r.success) << c.path;
            EXPECT_EQ(r.error, std::optional<std::string>(c.error)) << c.path;
            // A failed check reports no local version even though the file exists.
            EXPECT_EQ(r.local_version, std::nullopt) << c.path;
            EXPECT_EQ(r.server_version, std::nullopt) << c.path;
            EXPECT_EQ(r.download_url, std::nullopt) << c.path;
            EXPECT_FALSE(r.need_update) << c.path;
        }
    }
}

// The test publisher signs the version together with the archive digest. A keyed policy accepts
// only a signature by its key over exactly "1.2.0" and this hash, so a foreign key, an older
// version or another hash all give the same mismatch text.
TEST(CheckVersion, ArchiveHashAndPublisherSignature) {
    const qm::Sha256Digest digest = qm_test::sha256_of("the archive");
    const std::string hash = qm::to_hex(digest);
    const auto publisher = qm_test::test_publisher();
    const std::string signature = publisher.sign("1.2.0", digest);
    // A freshly generated key unrelated to the build's policy.
    auto stranger = qm::SigningKey::generate();
    ASSERT_TRUE(stranger);
    const auto manifest_with = [](const std::string& members) {
        return R"({"version":"1.2.0","download_url":"http://h/a.zip")" + members + "}";
    };
    const std::string other_hash = qm::to_hex(qm_test::sha256_of("another archive"));
    const std::map<std::string, std::string> bodies = {
        {"/signed", manifest_with(R"(,"sha256":")" + hash + R"(","signature":")" + signature + "\"")},
        {"/unsigned", manifest_with("")},
        {"/hash-only", manifest_with(R"(,"sha256":")" + hash + "\"")},
        {"/stranger", manifest_with(R"(,"sha256":")" + hash + R"(","signature":")" + stranger->sign("1.2.0", digest) + "\"")},
        {"/old-release", manifest_with(R"(,"sha256":")" + hash + R"(","signature":")" + publisher.sign("1.1.0", digest) + "\"")},
        {"/swapped-hash", manifest_with(R"(,"sha256":")" + other_hash + R"(","signature":")" + signature + "\"")},
        {"/bad-hash", manifest_with(R"(,"sha256":"abc")")},
        {"/array", R"(["1.2.0","http://h/a.zip"])"},
    };
    LoopbackHttpServer server([&](const TestRequest& r, TestConnection& c) {
        auto it = bodies.find(r.target);
        if (it != bodies.end()) c.send(qm_test::http_response(200, it->second, "application/json"));
    });

    // Without a key, signatures are handed on but not checked, though a sha256 that is not 64 hex
    // digits is still refused.
    const qm::Result<qm::UpdatePolicy> unsigned_build = qm::UpdatePolicy{};
    const qm::Result<qm::UpdatePolicy> signed_build = qm_test::test_publisher_policy();
    const std::string refused = "验证更新失败: ";
    const std::string mismatch = refused + "the signature does not match the publisher key for this version and sha256";
    struct Case {
        // Refers to the two policies above, which outlive the table.
        const qm::Result<qm::UpdatePolicy>& policy;
        std::string path;
        std::string error;  // empty: the check succeeds
    };
    const std::vector<Case> cases = {
        {signed_build, "/signed", ""},
        {signed_build, "/unsigned", refused + "the update carries no signature"},
        {signed_build, "/hash-only", refused + "the update carries no signature"},
        {signed_build, "/array", refused + "the update carries no signature"},
        {signed_build, "/stranger", mismatch},
        {signed_build, "/old-release", mismatch},
        {signed_build, "/swapped-hash", mismatch},
        {signed_build, "/bad-hash", refused + "sha256 is not 64 hex digits"},
        {unsigned_build, "/signed", ""},
        {unsigned_build, "/unsigned", ""},
        {unsigned_build, "/hash-only", ""},
        {unsigned_build, "/stranger", ""},  // no key: a signature is carried, not judged
        {unsigned_build, "/bad-hash", refused + "sha256 is not 64 hex digits"},
    };
    for (const auto& c : cases) {
        // The policy Result is dereferenced to see whether it holds a publisher key.
        SCOPED_TRACE(c.path + (c.policy->publisher_key ? " with a key" : " without a key"));
        ScratchFolder dir;
        qm_test::write_bytes(dir / "version.txt", "1.0.0");
        CheckVersionResult r = qm::detail::check_version_in(server.url(c.path), dir.path(), {}, c.policy);
        if (c.error.empty()) {
            ASSERT_TRUE(r.success) << r.error.value_or("");
            EXPECT_EQ(r.server_version, std::optional<std::string>("1.2.0"));
            EXPECT_TRUE(r.need_update);
            // Handed on exactly as the manifest gave them, for the download to judge again.
            auto body = qm::parse_version_info(bodies.at(c.path));
            EXPECT_EQ(r.sha256, body->sha256);
            EXPECT_EQ(r.signature, body->signature);
            continue;
        }
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, std::optional<std::string>(c.error));
        // A refused update clears every field, not just success.
        EXPECT_EQ(r.local_version, std::nullopt);
        EXPECT_EQ(r.server_version, std::nullopt);
        EXPECT_EQ(r.download_url, std::nullopt);
        EXPECT_EQ(r.sha256, std::nullopt);
        EXPECT_EQ(r.signature, std::nullopt);
        EXPECT_FALSE(r.need_update);
    }
    // A build whose key cannot be read trusts nothing.
    ScratchFolder dir;
    // A policy that is itself an error refuses the update, reporting that error after the refusal
    // prefix.
    CheckVersionResult r = qm::detail::check_version_in(server.url("/signed"), dir.path(), {},
                                                        qm::make_error("the built-in publisher key is not base64 of 32 bytes"));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, std::optional<std::string>(refused + "the built-in publisher key is not base64 of 32 bytes"));
}

// need_update is plain inequality between the file's bytes and the server version. A trailing
// newline, a leading space, a v prefix or a higher version all count as different. A missing file
// gives nullopt and also needs an update; an empty file reads as an engaged empty string.
TEST(CheckVersion, ComparesTheLocalVersionByteForByte) {
    auto server = manifest_server();
    struct Case {
        std::optional<std::string> local;
        bool need_update;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true},
        {"1.2.0", false},
        {"1.2.0\n", true},
        {"1.2.0\r\n", true},
        {" 1.2.0", true},
        {"1.2.0.0", true},
        {"v1.2.0", true},
        {"9.0", true},  // a higher local version also differs
        {"", true},
    };
    for (const auto& c : cases) {
        ScratchFolder dir;
        // For the nullopt case no file is written at all.
        if (c.local) qm_test::write_bytes(dir / "version.txt", *c.local);
        CheckVersionResult r = check(server.url("/ok"), dir);
        ASSERT_TRUE(r.success) << r.error.value_or("");
        EXPECT_EQ(r.local_version, c.local);
        EXPECT_EQ(r.need_update, c.need_update) << c.local.value_or("<none>");
        EXPECT_EQ(r.server_version, std::optional<std::string>("1.2.0"));
    }
}

// Empty and non-http URLs fail before any connection with a builder error. The empty URL's text
// has no "for url" part.
TEST(CheckVersion, RequestFailures) {
    ScratchFolder dir;
    qm_test::write_bytes(dir / "version.txt", "1.0.0");
    struct Case {
        std::string url;
        std::string error;
    };
    const std::vector<Case> exact = {
        {"", "请求失败: builder error: relative URL without a base"},
        {"ftp://127.0.0.1/version.json", "请求失败: builder error for url (ftp://127.0.0.1/version.json): URL scheme is not allowed"},
        {"file:///tmp/version.json", "请求失败: builder error for url (file:///tmp/version.json): URL scheme is not allowed"},
    };
    for (const auto& c : exact) {
        CheckVersionResult r = check(c.url, dir);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, std::optional<std::string>(c.error));
        EXPECT_EQ(r.local_version, std::nullopt);
    }

    // closed_port gives a port with nothing listening. Only the prefix up to the URL is compared;
    // the connect failure text after it is not.
    const std::string refused = "http://127.0.0.1:" + std::to_string(qm_test::closed_port()) + "/version.json";
    CheckVersionResult r = check(refused, dir);
    EXPECT_FALSE(r.success);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->rfind("请求失败: error sending request for url (" + refused + "): ", 0), 0u) << *r.error;
    EXPECT_EQ(r.local_version, std::nullopt);
    EXPECT_FALSE(r.need_update);
}

TEST(CheckVersion, StalledServersTimeOut) {
    ScratchFolder dir;
    qm::net::HttpOptions quick;
    // Short stall limit so both stalls below end quickly.
    quick.stall_timeout = 300ms;

    LoopbackHttpServer silent([](const TestRequest&, TestConnection& c) { c.hang(); });
    // A stall before any headers is reported under the request-failure prefix.
    CheckVersionResult head = check(silent.url("/version.json"), dir, quick);
    EXPECT_EQ(head.error, std::optional<std::string>("请求失败: error sending request for url (" +
                                                    silent.url("/version.json") + "): operation timed out"));

    LoopbackHttpServer half([](const TestRequest&, TestConnection& c) {
        // Content-Length promises 200 bytes but only a fragment comes, so the stall happens while
        // the body is being read and is reported under the parsing prefix.
        c.send(qm_test::http_head(200, "Content-Length: 200\r\n"));
        c.send(R"({"version":)");
        c.hang();
    });
    CheckVersionResult body = check(half.url("/version.json"), dir, quick);
    EXPECT_EQ(body.error, std::optional<std::string>("解析版本信息失败: request or response body error: operation timed out"));
    EXPECT_FALSE(body.success);
}

// Four checks wait on a hung server with default time-outs while a fifth against a working server
// must still succeed, so one waiting check does not delay another.
TEST(CheckVersion, AHungServerDoesNotHoldUpOtherChecks) {
    LoopbackHttpServer hung([](const TestRequest&, TestConnection& c) { c.hang(); });
    auto good = manifest_server();
    std::atomic<int> finished{0};
    std::vector<CheckVersionResult> hung_results(4);
    std::vector<std::thread> threads;
    for (auto& slot : hung_results)
        threads.emplace_back([&, url = hung.url("/version.json")] {
            slot = qm::check_version(url);  // the public body, default time-outs
            ++finished;
        });
    while (hung.requests_seen() < 4) std::this_thread::sleep_for(5ms);

    CheckVersionResult r = qm::check_version(good.url("/ok"));
    EXPECT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.server_version, std::optional<std::string>("1.2.0"));
    EXPECT_EQ(finished.load(), 0);  // the hung checks are all still waiting

    hung.stop();  // the server goes away: the waiting checks fail now
    for (auto& t : threads) t.join();
    for (const auto& h : hung_results) {
        EXPECT_FALSE(h.success);
        ASSERT_TRUE(h.error);
        // Only the request-failure prefix with the URL is compared; the text after it is not
        // checked.
        EXPECT_EQ(h.error->rfind("请求失败: error sending request for url (" + hung.url("/version.json") + "): ", 0), 0u)
            << *h.error;
    }
}

TEST(CheckVersion, NoUrlMeansTheDefaultManifestUrl) {
    // The function must return the URL the build was configured with.
    EXPECT_STREQ(qm::default_manifest_url(), QM_DEFAULT_MANIFEST_URL);
    const std::string expected_default = "http://127.0.0.1:8899/version.json";
    // The rest assumes the local default, since it serves that URL itself.
    if (qm::default_manifest_url() != expected_default) GTEST_SKIP() << "built with another default URL";
    std::optional<LoopbackHttpServer> server;
    try {
        server.emplace(
            [](const TestRequest& r, TestConnection& c) {
                if (r.target == "/version.json") c.send(qm_test::http_response(200, R"(["7.7","from-default"])"));
            },
            8899);
    } catch (const std::exception&) {
        // Construction throws when the fixed port cannot be taken, and the test skips rather than
        // fails.
        GTEST_SKIP() << "port 8899 is in use";
    }
    // nullopt selects the default URL. The array form of the manifest gives version and download
    // URL in that order.
    CheckVersionResult r = qm::check_version(std::nullopt);
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.server_version, std::optional<std::string>("7.7"));
    EXPECT_EQ(r.download_url, std::optional<std::string>("from-default"));
    // Exactly one request: the default URL was fetched once with no retry.
    EXPECT_EQ(server->requests_seen(), 1);
}

}  // namespace
