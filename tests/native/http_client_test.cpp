/*
 * Exercises qm::net::http_get and http_get_body, mostly through qm_test::fetch, against a
 * LoopbackHttpServer whose handler gets each parsed request and writes raw response bytes through
 * a TestConnection. Each test checks three things: what reached the server (server.requests() or
 * captured targets), which heads and body chunks the client delivered, and the HttpError's stage,
 * text and stopped_by_handler flag. Error texts are compared exactly or by prefix, so changing any
 * message wording breaks these tests. The proxy test clears and sets environment variables with
 * ScopedEnv inside nested blocks.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/http_fetch.h"
#include "support/http_test_server.h"
#include "support/update_test_utils.h"

namespace {

using namespace std::chrono_literals;
using qm::net::HttpError;
using qm::net::HttpOptions;
using qm::net::HttpStage;
using qm::net::ResponseHead;
using qm_test::LoopbackHttpServer;
using qm_test::TestConnection;
using qm_test::TestRequest;
using qm_test::Fetched;
using qm_test::fetch;

using qm_test::closed_port;
using qm_test::ScopedEnv;

TEST(HttpClient, SendsOnlyAcceptAndHostAndStreamsTheBody) {
    LoopbackHttpServer server([](const TestRequest&, TestConnection& c) {
        c.send(qm_test::http_response(200, "hello body"));
    });
    Fetched f = fetch(server.url("/a/b?x=1"));
    ASSERT_FALSE(f.error) << f.error->text;
    ASSERT_EQ(f.heads.size(), 1u);
    EXPECT_EQ(f.heads[0].status, 200);
    // 10 is the length of "hello body", taken from the Content-Length the response carries.
    EXPECT_EQ(f.heads[0].content_length, 10u);
    EXPECT_EQ(f.body(), "hello body");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/a/b?x=1");
    std::vector<std::string> names;
    for (const auto& h : reqs[0].headers) names.push_back(h.first);
    // The header names are compared as an ordered vector. Any extra header, or host and accept in
    // the other order, fails the test.
    EXPECT_EQ(names, (std::vector<std::string>{"host", "accept"}));
    EXPECT_EQ(reqs[0].header("accept"), "*/*");
    EXPECT_EQ(reqs[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(HttpClient, StatusIsReportedNotJudgedAndBodyIsNeverDecoded) {
    // The length is passed explicitly because the bytes contain a NUL, which would end a C-string
    // constructor early: 4 leading bytes plus the 15 of "not-really-gzip" make 19.
    const std::string gz("\x1f\x8b\x08\x00not-really-gzip", 19);
    LoopbackHttpServer server([&](const TestRequest&, TestConnection& c) {
        c.send(qm_test::http_response(404, gz, "text/html", "Content-Encoding: gzip\r\n"));
    });
    Fetched f = fetch(server.url("/missing"));
    ASSERT_FALSE(f.error) << f.error->text;
    ASSERT_EQ(f.heads.size(), 1u);
    EXPECT_EQ(f.heads[0].status, 404);
    // The body must equal the sent bytes exactly despite Content-Encoding: gzip. A 404 still
    // arrives as a head, not as an error.
    EXPECT_EQ(f.body(), gz);
}

TEST(HttpClient, ChunkedResponseDeclaresNoLength) {
    LoopbackHttpServer server([](const TestRequest&, TestConnection& c) {
        c.send(qm_test::http_head(200, "Transfer-Encoding: chunked\r\n"));
        c.send_chunk("abc");
        c.send_chunk("defg");
        c.end_chunks();
    });
    Fetched f = fetch(server.url());
    ASSERT_FALSE(f.error) << f.error->text;
    ASSERT_EQ(f.heads.size(), 1u);
    // No Content-Length is sent with chunked encoding, and the head then reports 0. The chunks
    // "abc" and "defg" reach the body handler as "abcdefg".
    EXPECT_EQ(f.heads[0].content_length, 0u);
    EXPECT_EQ(f.body(), "abcdefg");
}

TEST(HttpClient, UrlsThatMayNotBeFetched) {
    struct Case {
        std::string url;
        std::string error;
    };
    // Relative inputs fail before any scheme check, and their text names no URL. Absolute URLs
    // with a scheme other than http or https name the URL. Every case fails at request stage with
    // no head delivered.
    const std::vector<Case> cases = {
        {"", "builder error: relative URL without a base"},
        {"version.json", "builder error: relative URL without a base"},
        {"/version.json", "builder error: relative URL without a base"},
        {"ftp://127.0.0.1/version.json", "builder error for url (ftp://127.0.0.1/version.json): URL scheme is not allowed"},
        {"file:///etc/passwd", "builder error for url (file:///etc/passwd): URL scheme is not allowed"},
        {"mailto:someone@example.com", "builder error for url (mailto:someone@example.com): URL scheme is not allowed"},
    };
    for (const auto& c : cases) {
        Fetched f = fetch(c.url);
        ASSERT_TRUE(f.error) << c.url;
        EXPECT_EQ(f.error->stage, HttpStage::request) << c.url;
        EXPECT_EQ(f.error->text, c.error);
        EXPECT_TRUE(f.heads.empty());
    }
}

TEST(HttpClient, BlanksAreEncodedInsideAndDroppedAround) {
    std::vector<std::string> targets;
    LoopbackHttpServer server([&](const TestRequest& r, TestConnection& c) {
        targets.push_back(r.target);
        c.send(qm_test::http_response(200, "ok"));
    });
    // The first URL has spaces inside its path and query; the second is wrapped in space, tab and
    // newline. Inner blanks become %20 ("x=1 2" gives "x=1%202") and the outer ones are trimmed.
    for (const std::string& url : {server.url("/update files/a b.zip?x=1 2"), " \t" + server.url("/v.json") + " \n"}) {
        Fetched f = fetch(url);
        ASSERT_FALSE(f.error) << url << ": " << f.error->text;
        EXPECT_EQ(f.body(), "ok");
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"/update%20files/a%20b.zip?x=1%202", "/v.json"}));
}

TEST(HttpClient, NulInsideTheAddressIsRefusedNotCutShort) {
    int seen = 0;
    LoopbackHttpServer server([&](const TestRequest&, TestConnection& c) {
        ++seen;
        c.send(qm_test::http_response(200, "ok"));
    });
    using namespace std::string_literals;
    struct Case {
        std::string url;
        std::string error;
    };
    // The s suffix keeps the embedded NUL in the string. A plain literal would stop at the NUL and
    // leave a valid URL. The NUL sits in the path, the query or the host, and each position gives
    // its own builder error.
    const std::vector<Case> cases = {
        {server.url("/ok") + "\0/../x"s, "builder error: Bad path"},
        {server.url("/v.json?a=1") + "\0&b=2"s, "builder error: Bad query"},
        {"http://127.0.0.1\0.example/"s, "builder error: Bad hostname"},
    };
    for (const auto& c : cases) {
        Fetched f = fetch(c.url);
        ASSERT_TRUE(f.error);
        EXPECT_EQ(f.error->stage, HttpStage::request);
        EXPECT_EQ(f.error->text, c.error);
    }
    // seen staying 0 shows that none of the refused URLs produced a request on the wire.
    EXPECT_EQ(seen, 0);
    // Around the address a NUL is dropped like any other control character.
    Fetched padded = fetch("\0"s + server.url("/v.json") + "\0"s);
    ASSERT_FALSE(padded.error) << padded.error->text;
    EXPECT_EQ(seen, 1);
}

TEST(HttpClient, NonAsciiIsPercentEncodedInPathAndQuery) {
    std::vector<std::string> targets;
    LoopbackHttpServer server([&](const TestRequest& r, TestConnection& c) {
        targets.push_back(r.target);
        if (r.target.rfind("/jump", 0) == 0)
            c.send(qm_test::http_response(302, "", "text/plain", "Location: /\xc3\xa4?q=\xe6\xb8\xb8\r\n"));
        else
            c.send(qm_test::http_response(200, "ok"));
    });
    // UTF-8 bytes in path and query are escaped. The existing %41 passes through unchanged,
    // neither decoded to A nor escaped again. The fragment after # is never sent.
    Fetched direct = fetch(server.url("/\xc3\xa9t\xc3\xa9.zip?v=\xc3\xa9&n=\xe6\xb8\xb8%41#fr\xc3\xa4"));
    ASSERT_FALSE(direct.error) << direct.error->text;
    // The raw bytes in the 302's Location are escaped the same way before the follow-up request,
    // which is the third target expected below.
    Fetched redirected = fetch(server.url("/jump"));
    ASSERT_FALSE(redirected.error) << redirected.error->text;
    // Escapes in lower case, as curl writes them in the path.
    EXPECT_EQ(targets, (std::vector<std::string>{"/%c3%a9t%c3%a9.zip?v=%c3%a9&n=%e6%b8%b8%41", "/jump",
                                                 "/%c3%a4?q=%e6%b8%b8"}));
}

TEST(HttpClient, RefusedConnectionNamesTheUrl) {
    // The test expects a connection to this port to be refused.
    std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v.json";
    Fetched f = fetch(url);
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->stage, HttpStage::request);
    EXPECT_EQ(f.error->text.rfind("error sending request for url (" + url + "): ", 0), 0u) << f.error->text;
    // The text must carry some detail after the prefix, but its wording is not checked.
    EXPECT_GT(f.error->text.size(), ("error sending request for url (" + url + "): ").size());
}

// Serves /r/N as a redirect to /r/N-1 (relative) and /r/0 as the final answer.
LoopbackHttpServer redirect_chain_server() {
    return LoopbackHttpServer([](const TestRequest& r, TestConnection& c) {
        // Adding 3 to c_str() skips "/r/", so "/r/10" gives 10. A target with no number parses as
        // 0 and lands.
        int n = std::atoi(r.target.c_str() + 3);
        if (n == 0) c.send(qm_test::http_response(200, "landed"));
        else c.send(qm_test::http_response(302, "", "text/plain", "Location: /r/" + std::to_string(n - 1) + "\r\n"));
    });
}

TEST(HttpClient, FollowsTenRedirectsButNotEleven) {
    auto server = redirect_chain_server();
    // /r/10 takes ten 302 hops down to /r/0, eleven requests in all. Only the final 200 head is
    // delivered, so redirect heads never reach the head handler.
    Fetched ten = fetch(server.url("/r/10"));
    ASSERT_FALSE(ten.error) << ten.error->text;
    EXPECT_EQ(ten.body(), "landed");
    ASSERT_EQ(ten.heads.size(), 1u);
    EXPECT_EQ(ten.heads[0].status, 200);

    Fetched eleven = fetch(server.url("/r/11"));
    ASSERT_TRUE(eleven.error);
    EXPECT_EQ(eleven.error->stage, HttpStage::request);
    // The URL named is the one whose answer was the redirect too many.
    EXPECT_EQ(eleven.error->text, "error following redirect for url (" + server.url("/r/1") + "): too many redirects");
    EXPECT_TRUE(eleven.heads.empty());
    EXPECT_TRUE(eleven.chunks.empty());
}

TEST(HttpClient, RedirectToAnotherSchemeIsRefused) {
    LoopbackHttpServer server([](const TestRequest&, TestConnection& c) {
        // A redirect to file: is refused with the same reason as a direct file: URL, and the error
        // names the URL that redirected.
        c.send(qm_test::http_response(301, "", "text/plain", "Location: file:///etc/passwd\r\n"));
    });
    Fetched f = fetch(server.url("/x"));
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->text, "error following redirect for url (" + server.url("/x") + "): URL scheme is not allowed");
}

TEST(HttpClient, BodyShorterThanDeclaredIsABodyError) {
    LoopbackHttpServer server([](const TestRequest&, TestConnection& c) {
        // The head declares 1000 bytes but only 400 follow.
        c.send(qm_test::http_head(200, "Content-Length: 1000\r\n"));
        c.send(std::string(400, 'x'));
    });
    Fetched f = fetch(server.url());
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->stage, HttpStage::body);
    EXPECT_FALSE(f.error->stopped_by_handler);
    EXPECT_EQ(f.error->text.rfind("request or response body error: ", 0), 0u) << f.error->text;
    // The 400 received bytes still reach the body handler before the error is reported.
    EXPECT_EQ(f.body(), std::string(400, 'x'));
    ASSERT_EQ(f.heads.size(), 1u);
    EXPECT_EQ(f.heads[0].content_length, 1000u);
}

TEST(HttpClient, StallTimeOutBeforeAndAfterTheHead) {
    HttpOptions quick;
    // The first server never answers, so the 300 ms stall is reported as a send error. The second
    // sends a head and 10 of 100 bytes, then stalls. That timeout is a body-stage error, and the
    // 10 bytes are kept.
    quick.stall_timeout = 300ms;
    LoopbackHttpServer silent([](const TestRequest&, TestConnection& c) { c.hang(); });
    Fetched before = fetch(silent.url("/v"), quick);
    ASSERT_TRUE(before.error);
    EXPECT_EQ(before.error->text, "error sending request for url (" + silent.url("/v") + "): operation timed out");

    LoopbackHttpServer stalls([](const TestRequest&, TestConnection& c) {
        c.send(qm_test::http_head(200, "Content-Length: 100\r\n"));
        c.send("0123456789");
        c.hang();
    });
    Fetched after = fetch(stalls.url(), quick);
    ASSERT_TRUE(after.error);
    EXPECT_EQ(after.error->stage, HttpStage::body);
    EXPECT_EQ(after.error->text, "request or response body error: operation timed out");
    EXPECT_EQ(after.body(), "0123456789");
}

TEST(HttpClient, HandlersCanStopTheTransfer) {
    LoopbackHttpServer server([](const TestRequest&, TestConnection& c) {
        c.send(qm_test::http_head(200, "Content-Length: 200000\r\n"));
        std::string block(10000, 'y');
        for (int i = 0; i < 20; ++i)
            if (!c.send(block)) return;
    });
    int chunks = 0;
    auto err = qm::net::http_get(
        server.url(), [](const ResponseHead&) { return true; },
        [&](std::string_view) { return ++chunks < 1; });
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->stopped_by_handler);
    EXPECT_EQ(err->stage, HttpStage::body);
    EXPECT_EQ(chunks, 1);

    bool body_called = false;
    auto err2 = qm::net::http_get(
        server.url(), [](const ResponseHead&) { return false; },
        [&](std::string_view) { return body_called = true; });
    ASSERT_TRUE(err2);
    EXPECT_TRUE(err2->stopped_by_handler);
    EXPECT_FALSE(body_called);
}

TEST(HttpClient, WholeBodyHonoursItsLimit) {
    LoopbackHttpServer declared([](const TestRequest& r, TestConnection& c) {
        // Adding 1 skips the leading slash, so "/64" answers with 64 bytes of 'z'.
        size_t n = static_cast<size_t>(std::atoi(r.target.c_str() + 1));
        c.send(qm_test::http_response(200, std::string(n, 'z')));
    });
    std::string body;
    // The limit is inclusive: 64 bytes pass at a limit of 64, while 65 fail. On failure the body
    // string is emptied, even though it held the earlier 64 bytes.
    EXPECT_FALSE(qm::net::http_get_body(declared.url("/64"), body, 64));
    EXPECT_EQ(body, std::string(64, 'z'));
    auto err = qm::net::http_get_body(declared.url("/65"), body, 64);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->stage, HttpStage::body);
    EXPECT_EQ(err->text, "request or response body error: the body is larger than 64 bytes");
    EXPECT_TRUE(body.empty());

    LoopbackHttpServer chunked([](const TestRequest&, TestConnection& c) {
        c.send(qm_test::http_head(200, "Transfer-Encoding: chunked\r\n"));
        // Ten chunks of 10 bytes make 100 with no declared length. That still exceeds 64, so the
        // limit applies to the bytes actually received.
        for (int i = 0; i < 10; ++i) c.send_chunk(std::string(10, 'q'));
        c.end_chunks();
    });
    auto err2 = qm::net::http_get_body(chunked.url(), body, 64);
    ASSERT_TRUE(err2);
    EXPECT_EQ(err2->text, "request or response body error: the body is larger than 64 bytes");
}

TEST(HttpClient, ProxyVariables) {
    // The "proxy" answers requests in absolute form; the target port is closed,
    // so a request that bypasses the proxy is refused.
    LoopbackHttpServer proxy([](const TestRequest& r, TestConnection& c) {
        // Echoing the target shows the client sent the absolute URL, which is only the case when
        // it went through the proxy.
        c.send(qm_test::http_response(200, "via proxy " + r.target));
    });
    const std::string target = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v.json";
    // Every other proxy variable, and REQUEST_METHOD, is cleared, so only the one set in each
    // block can take effect.
    ScopedEnv a("http_proxy", nullptr), b("all_proxy", nullptr), c("ALL_PROXY", nullptr),
        d("no_proxy", nullptr), e("NO_PROXY", nullptr), f("REQUEST_METHOD", nullptr);

    {
        ScopedEnv up("HTTP_PROXY", proxy.url().c_str());
        Fetched got = fetch(target);
        ASSERT_FALSE(got.error) << got.error->text;
        EXPECT_EQ(got.body(), "via proxy " + target);
        {
            ScopedEnv np("NO_PROXY", "127.0.0.1");
            Fetched direct = fetch(target);
            ASSERT_TRUE(direct.error);
            EXPECT_EQ(direct.error->text.rfind("error sending request for url (" + target + ")", 0), 0u);
        }
        {
            // With REQUEST_METHOD set, HTTP_PROXY is ignored and the request goes direct. NO_PROXY
            // is cleared again here because np's block has ended.
            ScopedEnv cgi("REQUEST_METHOD", "GET");
            Fetched direct = fetch(target);
            ASSERT_TRUE(direct.error);
            EXPECT_EQ(direct.error->text.rfind("error sending request for url (" + target + ")", 0), 0u);
        }
    }
    {
        // Lowercase http_proxy is honoured on its own; HTTP_PROXY is out of scope in this block.
        ScopedEnv low("http_proxy", proxy.url().c_str());
        Fetched got = fetch(target);
        ASSERT_FALSE(got.error) << got.error->text;
        EXPECT_EQ(got.body(), "via proxy " + target);
    }
    {
        // ALL_PROXY also applies to plain http requests.
        ScopedEnv all("ALL_PROXY", proxy.url().c_str());
        Fetched got = fetch(target);
        ASSERT_FALSE(got.error) << got.error->text;
        EXPECT_EQ(got.body(), "via proxy " + target);
    }
}

}  // namespace
