/*
 * Tests download_update end to end against a loopback HTTP server. Each case serves a scripted
 * response, runs the download through the Folders helper into its own temp and install folders,
 * then checks the returned result, the events recorded by RecordingSink, what is left in the temp
 * folder and what was installed. In these tests a failed outer result comes from an event that
 * could not be sent or a version that could not be saved, while download, archive and verification
 * failures come back as success false with an error text. Later cases add hash and
 * publisher-signature checks and a DownloadWatch for byte counts and stop requests.
 */
#include "update/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_error.h"
#include "platform/paths.h"
#include "support/download_test_support.h"
#include "support/http_test_server.h"
#include "support/test_publisher.h"
#include "support/update_test_utils.h"
#include "support/zip_writer.h"
#include "update/update_internal.h"

namespace {

using namespace qm_test::download;

// With a declared length, each chunk reports a percentage and the last chunk reaches 100. A
// separate final 100 and then the unpacking event follow. After the install the archive is
// deleted, and version.txt holds the passed version.
TEST(DownloadUpdate, DeclaredLengthInFullThenInstalled) {
    Folders s;
    ScratchFolder work;
    const std::string zip = make_zip_with_tool(work);
    ASSERT_GT(zip.size(), 1000u);
    LoopbackHttpServer server([&](const TestRequest&, TestConnection& c) {
        c.send(qm_test::http_head(200, "Content-Length: " + std::to_string(zip.size()) + "\r\n"));
        send_in_pieces(c, zip, 4);
    });
    RecordingSink sink;
    const auto before = qm::platform::unix_seconds_now();
    auto r = s.run(sink, server.url("/game.zip"), "2.0.0");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success) << r->error.value_or("");
    EXPECT_EQ(r->error, std::nullopt);

    auto progress = sink.progress();
    ASSERT_GE(progress.size(), 3u);  // several chunks, then the final 100
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress[progress.size() - 2], 100u);  // the last chunk
    EXPECT_EQ(progress.back(), 100u);                // the final event
    EXPECT_EQ(sink.events().back(), unpacking);

    EXPECT_EQ(read_bytes(s.install / "readme.txt"), "Tovrane 2.0.0\n");
    EXPECT_EQ(fs::file_size(s.install / "data/maps/a.bin"), 70000u);
    EXPECT_EQ(read_bytes(s.install / "version.txt"), "2.0.0");
    EXPECT_TRUE(s.temp_files().empty());  // the archive is gone after a full install
    EXPECT_GE(qm::platform::unix_seconds_now(), before);
}

// Without a length no percentage can be computed, so the only progress event is the final 100
// before unpacking.
TEST(DownloadUpdate, ChunkedTransferOnlySendsTheFinalHundred) {
    Folders s;
    ScratchFolder work;
    const std::string zip = make_zip_with_python(work);
    LoopbackHttpServer server([&](const TestRequest&, TestConnection& c) {
        c.send(qm_test::http_head(200, "Transfer-Encoding: chunked\r\n"));
        for (size_t off = 0; off < zip.size(); off += 1000) c.send_chunk(std::string_view(zip).substr(off, 1000));
        c.end_chunks();
    });
    RecordingSink sink;
    auto r = s.run(sink, server.url("/game.zip"), "3.1");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success) << r->error.value_or("");
    EXPECT_EQ(sink.events(), (std::vector<Event>{{"download-progress", json(100u)}, unpacking}));
    EXPECT_EQ(read_bytes(s.install / "game/Zentha.exe").size(), 10000u);
    // The archive's own version.txt is replaced by the recorded version.
    EXPECT_EQ(read_bytes(s.install / "version.txt"), "3.1");
    EXPECT_TRUE(s.temp_files().empty());
}

TEST(DownloadUpdate, FastBodyIsWrittenInFewLargeChunks) {
    // 4 MiB sent back to back in 16 KiB pieces: written and reported as a few
    // large chunks, not one event per piece the client receives.
    std::string body;
    // A byte pattern cycling through 251 values, so a dropped or reordered piece changes the
    // content.
    for (int i = 0; i < (4 << 20); ++i) body += static_cast<char>(i * 13 % 251);
    Folders s;
    LoopbackHttpServer server([&](const TestRequest&, TestConnection& c) {
        c.send(qm_test::http_head(200, "Content-Length: " + std::to_string(body.size()) + "\r\n"));
        for (size_t off = 0; off < body.size(); off += 16 * 1024)
            if (!c.send(std::string_view(body).substr(off, 16 * 1024))) return;
    });
    RecordingSink sink;
    auto archive = s.temp.path() / "game-update-1.zip";
    // fetch_update_archive is called directly with a fixed archive path, so only the transfer and
    // its progress are tested, without unpacking.
    auto out = qm::detail::fetch_update_archive(sink, server.url("/"), archive, {});
    ASSERT_EQ(out.kind, qm::detail::FetchOutcome::Kind::downloaded) << out.text;
    EXPECT_EQ(read_bytes(archive), body);
    auto progress = sink.progress();
    ASSERT_GE(progress.size(), 2u);
    EXPECT_LT(progress.size(), 64u);  // 256 pieces
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress[progress.size() - 2], 100u);
}

// Sends 1, then 4, then 995 of 1000 bytes, with pauses so each arrives as its own chunk. 1 byte
// and 5 bytes both round down to 0 %, yet each chunk still sends an event, giving 0, 0, then 100
// from the last chunk and the final 100.
TEST(DownloadUpdate, ProgressPerChunkFromZero) {
    Folders s;
    LoopbackHttpServer server([](const TestRequest&, TestConnection& c) {
        c.send(qm_test::http_head(200, "Content-Length: 1000\r\n"));
        c.send("x");  // under 1 %
        std::this_thread::sleep_for(50ms);
        c.send(std::string(4, 'x'));  // still the same percentage
        std::this_thread::sleep_for(50ms);
        c.send(std::string(995, 'x'));
    });
    RecordingSink sink;
    auto r = s.run(sink, server.url("/"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sink.progress(), (std::vector<std::uint64_t>{0, 0, 100, 100}));
}

// A body that arrives in full but is no zip is kept in the temp folder, and the install stays
// without version.txt. The empty body has no chunk, so only the final 100 is sent. The 404 page
// arrives as one chunk and gives 100 twice; the status code alone does not stop the save.
TEST(DownloadUpdate, ResponsesThatAreNoArchive) {
    struct Case {
        std::string name;
        std::string response;
        std::vector<std::uint64_t> progress;
        std::string error;
        std::string saved;
    };
    const std::string page = "<!DOCTYPE html><html><body>404 Not Found</body></html>";
    const std::vector<Case> cases = {
        {"empty body", qm_test::http_response(200, ""), {100},
         "读取ZIP文件失败: invalid Zip archive: Invalid zip header", ""},
        {"404 page", qm_test::http_response(404, page, "text/html"), {100, 100},
         "读取ZIP文件失败: invalid Zip archive: Could not find central directory end", page},
    };
    for (const auto& c : cases) {
        Folders s;
        LoopbackHttpServer server([&](const TestRequest&, TestConnection& conn) { conn.send(c.response); });
        RecordingSink sink;
        auto r = s.run(sink, server.url("/game.zip"));
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->success) << c.name;
        EXPECT_EQ(r->error, std::optional<std::string>(c.error)) << c.name;
        EXPECT_EQ(sink.progress(), c.progress) << c.name;
        EXPECT_EQ(sink.events().back(), unpacking) << c.name;
        auto files = s.temp_files();
        ASSERT_EQ(files.size(), 1u) << c.name;  // the body was saved and stays
        EXPECT_EQ(read_bytes(files[0]), c.saved) << c.name;
        EXPECT_FALSE(fs::exists(s.install / "version.txt")) << c.name;
    }
}

// Requests that fail before any body (an empty URL, a disallowed scheme, a closed port) create no
// temp file and send no event. The closed-port text is checked only by its start, since its tail
// comes from the connection error.
TEST(DownloadUpdate, RequestFailuresCreateNoFile) {
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(qm_test::closed_port()) + "/game.zip";
    struct Case {
        std::string url;
        std::string error_start;
        bool exact;
    };
    const std::vector<Case> cases = {
        {"", "下载失败: builder error: relative URL without a base", true},
        {"ftp://127.0.0.1/game.zip", "下载失败: builder error for url (ftp://127.0.0.1/game.zip): URL scheme is not allowed", true},
        {unreachable, "下载失败: error sending request for url (" + unreachable + "): ", false},
    };
    for (const auto& c : cases) {
        Folders s;
        RecordingSink sink;
        auto r = s.run(sink, c.url);
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->success);
        ASSERT_TRUE(r->error);
        if (c.exact) EXPECT_EQ(*r->error, c.error_start);
        else EXPECT_EQ(r->error->rfind(c.error_start, 0), 0u) << *r->error;
        EXPECT_TRUE(s.temp_files().empty()) << c.url;
        EXPECT_TRUE(sink.events().empty()) << c.url;
    }
}

// 500 of a declared 1000 bytes arrive, then the connection closes. That gives one progress event
// of 50 and no final 100, a body read error, and the 500 bytes left on disk.
TEST(DownloadUpdate, BodyBrokenOffLeavesThePartialFile) {
    Folders s;
    LoopbackHttpServer server([](const TestRequest&, TestConnection& c) {
        c.send(qm_test::http_head(200, "Content-Length: 1000\r\n"));
        c.send(std::string(500, 'p'));
    });
    RecordingSink sink;
    auto r = s.run(sink, server.url("/game.zip"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->success);
    ASSERT_TRUE(r->error);
    EXPECT_EQ(r->error->rfind("读取数据失败: request or response body error: ", 0), 0u) << *r->error;
    EXPECT_EQ(sink.progress(), std::vector<std::uint64_t>{50});  // no final 100
    auto files = s.temp_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_bytes(files[0]), std::string(500, 'p'));
}

// With stall_timeout at 300 ms, a body that stops after 100 bytes fails with a timeout instead of
// waiting forever, and the 100 bytes read so far stay.
TEST(DownloadUpdate, StalledBodyTimesOutWithTheReadPrefix) {
    Folders s;
    LoopbackHttpServer server([](const TestRequest&, TestConnection& c) {
        c.send(qm_test::http_head(200, "Content-Length: 1000\r\n"));
        c.send(std::string(100, 'p'));
        c.hang();
    });
    RecordingSink sink;
    qm::net::HttpOptions quick;
    quick.stall_timeout = 300ms;
    auto r = s.run(sink, server.url("/game.zip"), "2.0.0", quick);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->error, std::optional<std::string>("读取数据失败: request or response body error: operation timed out"));
    ASSERT_EQ(s.temp_files().size(), 1u);
    EXPECT_EQ(fs::file_size(s.temp_files()[0]), 100u);
}

// TMPDIR pointing below a regular file makes creating the archive fail with ENOTDIR, and no event
// is sent.
TEST(DownloadUpdate, UnwritableTempFolder) {
    Folders s;
    write_bytes(s.temp / "file", "not a folder");
    const std::string under_file = (s.temp / "file").string() + "/";
    ScopedEnv tmpdir("TMPDIR", under_file.c_str());
    LoopbackHttpServer server([](const TestRequest&, TestConnection& c) { c.send(qm_test::http_response(200, "PK")); });
    RecordingSink sink;
    auto r = s.run(sink, server.url("/game.zip"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->error, std::optional<std::string>("创建文件失败: " + qm::platform::os_error_text(ENOTDIR)));
    EXPECT_TRUE(sink.events().empty());
}

// Symbolic links planted at the archive names for three seconds are not followed: creation fails
// with ELOOP, and the link target keeps its bytes.
TEST(DownloadUpdate, PlantedLinkAtTheArchiveNameIsNotFollowed) {
    Folders s;
    write_bytes(s.temp / "victim", "precious");
    const auto now = qm::platform::unix_seconds_now();
    for (auto sec = now; sec < now + 3; ++sec)
        fs::create_symlink(s.temp / "victim", s.temp / ("game-update-" + std::to_string(sec) + ".zip"));
    LoopbackHttpServer server([](const TestRequest&, TestConnection& c) { c.send(qm_test::http_response(200, "evil")); });
    RecordingSink sink;
    auto r = s.run(sink, server.url("/game.zip"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->error, std::optional<std::string>("创建文件失败: " + qm::platform::os_error_text(ELOOP)));
    EXPECT_EQ(read_bytes(s.temp / "victim"), "precious");
}

// A regular file of the same user at the archive name is truncated and reused. Exactly one of the
// three planted files ends up holding the 2 served bytes, and the other two keep their 5000.
TEST(DownloadUpdate, OwnLeftoverFromTheSameSecondIsTruncated) {
    Folders s;
    const auto now = qm::platform::unix_seconds_now();
    for (auto sec = now; sec < now + 3; ++sec)
        write_bytes(s.temp / ("game-update-" + std::to_string(sec) + ".zip"), std::string(5000, 'x'));
    LoopbackHttpServer server([](const TestRequest&, TestConnection& c) { c.send(qm_test::http_response(200, "PK")); });
    RecordingSink sink;
    auto r = s.run(sink, server.url("/game.zip"));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->error.has_value());
    EXPECT_EQ(r->error->rfind("读取ZIP文件失败: ", 0), 0u) << *r->error;  // downloaded, then not an archive
    std::size_t two_byte_files = 0;
    for (const auto& f : s.temp_files()) two_byte_files += fs::file_size(f) == 2;
    EXPECT_EQ(two_byte_files, 1u);
}

// Each archive is named game-update-<start second>.zip, so two attempts in different seconds leave
// two files, each holding the whole 404 page.
TEST(DownloadUpdate, AttemptsAtDifferentSecondsLeaveSeparateFiles) {
    Folders s;
    const std::string page = "<html>gone</html>";
    LoopbackHttpServer server([&](const TestRequest&, TestConnection& c) { c.send(qm_test::http_response(404, page)); });
    RecordingSink sink;
    const auto first_second = qm::platform::unix_seconds_now();
    auto r1 = s.run(sink, server.url("/game.zip"), "9.9.9-should-not-appear");
    while (qm::platform::unix_seconds_now() == first_second) std::this_thread::sleep_for(20ms);
    auto r2 = s.run(sink, server.url("/game.zip"), "9.9.9-should-not-appear");
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(r1->success);
    EXPECT_FALSE(r2->success);

    auto files = s.temp_files();
    ASSERT_EQ(files.size(), 2u);
    for (const auto& f : files) {
        const std::string name = f.filename().string();
        ASSERT_EQ(name.rfind("game-update-", 0), 0u) << name;
        ASSERT_EQ(name.substr(name.size() - 4), ".zip");
        // 12 is the length of "game-update-" and 16 adds the 4 characters of ".zip"; for example,
        // game-update-42.zip gives "42".
        const std::string digits = name.substr(12, name.size() - 16);
        EXPECT_FALSE(digits.empty());
        EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), ::isdigit)) << name;
        EXPECT_NE(digits[0], '0');
        EXPECT_EQ(read_bytes(f), page);
    }
    EXPECT_EQ(files[0].filename().string(), "game-update-" + std::to_string(first_second) + ".zip");
}

TEST(DownloadUpdate, EventFailures) {
    ScratchFolder work;
    const std::string zip = make_zip_with_tool(work);
    LoopbackHttpServer server([&](const TestRequest&, TestConnection& c) {
        c.send(qm_test::http_head(200, "Content-Length: " + std::to_string(zip.size()) + "\r\n"));
        send_in_pieces(c, zip, 3);
    });
    {
        // Progress updates that cannot be sent are ignored; the final 100 rejects the call.
        Folders s;
        RecordingSink sink;
        sink.refuse = [](const Event& e) { return e.name == "download-progress"; };
        auto r = s.run(sink, server.url("/game.zip"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "发送事件失败: window is gone");
        EXPECT_GE(sink.progress().size(), 2u);
        ASSERT_EQ(s.temp_files().size(), 1u);
        EXPECT_EQ(read_bytes(s.temp_files()[0]), zip);  // complete, and left in place
        EXPECT_FALSE(fs::exists(s.install / "readme.txt"));
    }
    {
        // Refusing the update-status event also fails the whole call. The archive stays in the
        // temp folder and nothing is extracted.
        Folders s;
        RecordingSink sink;
        sink.refuse = [](const Event& e) { return e.name == "update-status"; };
        auto r = s.run(sink, server.url("/game.zip"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "发送事件失败: window is gone");
        EXPECT_EQ(s.temp_files().size(), 1u);
        EXPECT_FALSE(fs::exists(s.install / "readme.txt"));  // nothing extracted
    }
}

// A directory at version.txt makes saving the version fail with EISDIR after extraction. The outer
// result fails, but the extracted files stay and the archive has already been deleted.
TEST(DownloadUpdate, VersionThatCannotBeSavedRejectsTheCall) {
    ScratchFolder work;
    const std::string zip = make_zip_with_tool(work);
    LoopbackHttpServer server([&](const TestRequest&, TestConnection& c) { c.send(qm_test::http_response(200, zip)); });
    Folders s;
    fs::create_directory(s.install / "version.txt");
    RecordingSink sink;
    auto r = s.run(sink, server.url("/game.zip"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "保存版本失败: " + qm::platform::os_error_text(EISDIR));
    EXPECT_EQ(read_bytes(s.install / "readme.txt"), "Tovrane 2.0.0\n");  // extracted files stay
    EXPECT_TRUE(s.temp_files().empty());                                // the archive was deleted
}

TEST(DownloadUpdate, ArchiveHashAndPublisherSignature) {
    // Made in-process, so the case runs in the Windows build too.
    std::string exe;
    // 5000 pairs make 10000 bytes, the size checked after a successful install.
    for (int i = 0; i < 5000; ++i) exe += "MZ";
    std::vector<qm::test_zip::Entry> entries(2);
    entries[0].name = "game/Zentha.exe", entries[0].data = exe;
    entries[1].name = "version.txt", entries[1].data = "from-archive";
    // Method 8 is deflate in the zip format, so both entries are stored compressed.
    for (auto& e : entries) e.method = 8;
    const std::string zip = qm::test_zip::build(entries);
    std::string tampered = zip;
    // Flipping one bit in the middle changes the hash but keeps the size.
    tampered[tampered.size() / 2] ^= 0x20;
    const std::string truncated = zip.substr(0, zip.size() - 100);
    const std::string good = qm::to_hex(qm_test::sha256_of(zip));
    const qm::Sha256Digest digest = qm_test::sha256_of(zip);
    const auto publisher = qm_test::test_publisher();
    const std::string signature = publisher.sign("2.0.0", digest);
    auto stranger = qm::SigningKey::generate();
    ASSERT_TRUE(stranger);

    // Three policies: one with no key, which checks only the hash; the test publisher's key; and a
    // key that failed to load, which refuses every update.
    const qm::Result<qm::UpdatePolicy> unsigned_build = qm::UpdatePolicy{};
    const qm::Result<qm::UpdatePolicy> signed_build = qm_test::test_publisher_policy();
    const qm::Result<qm::UpdatePolicy> broken_key = qm::make_error("the built-in publisher key is not base64 of 32 bytes");
    const std::string refused = "验证更新失败: ";
    // The mismatch text shows only the first 12 hex digits of each hash, followed by an ellipsis.
    const auto hash_mismatch = [&](const std::string& served) {
        return refused + "the archive's sha256 (" + qm::to_hex(qm_test::sha256_of(served)).substr(0, 12) +
               "…) is not the manifest's (" + good.substr(0, 12) + "…)";
    };
    const std::string bad_signature = refused + "the signature does not match the publisher key for this version and sha256";

    struct Case {
        std::string name;
        const qm::Result<qm::UpdatePolicy>& policy;
        qm::UpdateIntegrity integrity;
        std::string served;
        std::string error;  // empty: installed
        // 0 means the update was refused from the manifest alone, before any request was made.
        size_t requests;
    };
    // Failures decided from the manifest (a malformed hash, a missing or foreign signature, a
    // signature for another version, an unusable key) come before the request. A hash mismatch
    // shows only after the download, and the archive is then deleted.
    const std::vector<Case> cases = {
        {"unsigned build, right hash", unsigned_build, {good, std::nullopt}, zip, "", 1},
        {"unsigned build, hash in upper case", unsigned_build, {qm_test::upper(good), std::nullopt}, zip, "", 1},
        {"unsigned build, a signature is not judged", unsigned_build, {good, "not checked"}, zip, "", 1},
        {"unsigned build, corrupted archive", unsigned_build, {good, std::nullopt}, tampered, hash_mismatch(tampered), 1},
        {"unsigned build, malformed hash", unsigned_build, {"12ab", std::nullopt}, zip,
         refused + "sha256 is not 64 hex digits", 0},
        {"signed build, signed update", signed_build, {good, signature}, zip, "", 1},
        {"signed build, unsigned manifest", signed_build, {good, std::nullopt}, zip,
         refused + "the update carries no signature", 0},
        {"signed build, nothing at all", signed_build, {}, zip, refused + "the update carries no signature", 0},
        {"signed build, signed by another key", signed_build, {good, stranger->sign("2.0.0", digest)}, zip,
         bad_signature, 0},
        {"signed build, signed for another version", signed_build, {good, publisher.sign("1.9.0", digest)}, zip,
         bad_signature, 0},
        {"signed build, tampered archive", signed_build, {good, signature}, tampered, hash_mismatch(tampered), 1},
        {"signed build, truncated archive", signed_build, {good, signature}, truncated, hash_mismatch(truncated), 1},
        {"unusable built-in key", broken_key, {good, signature}, zip,
         refused + "the built-in publisher key is not base64 of 32 bytes", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folders s;
        write_bytes(s.install / "version.txt", "1.0.0");
        write_bytes(s.install / "readme.txt", "old");
        LoopbackHttpServer server([&](const TestRequest&, TestConnection& conn) {
            conn.send(qm_test::http_response(200, c.served, "application/zip"));
        });
        RecordingSink sink;
        auto r = s.run_with(sink, server.url("/game.zip"), "2.0.0", c.integrity, c.policy);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(server.requests().size(), c.requests);
        // Nothing is left in the temporary folder either way: installed, or poison deleted.
        EXPECT_TRUE(s.temp_files().empty());
        if (c.error.empty()) {
            EXPECT_TRUE(r->success) << r->error.value_or("");
            EXPECT_EQ(read_bytes(s.install / "version.txt"), "2.0.0");
            EXPECT_EQ(read_bytes(s.install / "game/Zentha.exe").size(), 10000u);
            continue;
        }
        EXPECT_FALSE(r->success);
        EXPECT_EQ(r->error, std::optional<std::string>(c.error));
        // Not one entry extracted, the version unchanged, no extraction announced.
        EXPECT_EQ(read_bytes(s.install / "version.txt"), "1.0.0");
        EXPECT_EQ(read_bytes(s.install / "readme.txt"), "old");
        EXPECT_FALSE(fs::exists(s.install / "game"));
        for (const auto& e : sink.events()) EXPECT_NE(e.name, "update-status");
        // A refusal made before the request sends no event at all, not even progress.
        if (c.requests == 0) {
            EXPECT_TRUE(sink.events().empty());
        }
    }
}

TEST(DownloadUpdate, ExpectedHashDoesNotChangeABrokenOffBody) {
    // A body that breaks off is a failed download, not a verdict on the bytes: it
    // is reported as such and stays, as any partial download does.
    Folders s;
    LoopbackHttpServer server([](const TestRequest&, TestConnection& c) {
        c.send(qm_test::http_head(200, "Content-Length: 1000\r\n"));
        c.send(std::string(500, 'p'));
    });
    RecordingSink sink;
    // The expected hash is of the full 1000 bytes, so what is reported is the broken-off body, not
    // a hash mismatch.
    const std::string hash = qm::to_hex(qm_test::sha256_of(std::string(1000, 'p')));
    auto r = s.run_with(sink, server.url("/game.zip"), "2.0.0", {hash, std::nullopt}, qm::UpdatePolicy{});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->error);
    EXPECT_EQ(r->error->rfind("读取数据失败: ", 0), 0u) << *r->error;
    EXPECT_EQ(s.temp_files().size(), 1u);
}

TEST(DownloadUpdate, PublicBodyInstallsIntoTheInstallDirectory) {
    // download_update writes next to the test binary; use an archive whose only
    // entry is a folder of our own and remove it again.
    ScratchFolder work;
    const std::string marker = "qm-download-public-test";
    fs::create_directories(work / "stage" / marker);
    write_bytes(work / "stage" / marker / "f.txt", "ok");
    // Uses the zip tool from PATH; the archive holds only the folder named by marker, so the
    // cleanup below removes everything it installed.
    std::string cmd = "cd '" + (work / "stage").string() + "' && zip -q -r ../pub.zip " + marker;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string zip = read_bytes(work / "pub.zip");
    LoopbackHttpServer server([&](const TestRequest&, TestConnection& c) { c.send(qm_test::http_response(200, zip)); });

    const fs::path install = qm::platform::install_directory();
    const fs::path version_file = install / "version.txt";
    std::optional<std::string> before;
    // version.txt beside the test binary is saved and restored afterward, or removed if it did not
    // exist before.
    if (fs::exists(version_file)) before = read_bytes(version_file);
    ScratchFolder temp;
    // Points the platform's temp folder variable at a scratch folder, so the archive is created
    // there.
    ScopedEnv tmpdir(qm_test::os::kTempFolderVariable, temp.path().string().c_str());
    RecordingSink sink;
    auto r = qm::download_update(sink, server.url("/pub.zip"), "public-1", {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success) << r->error.value_or("");
    EXPECT_EQ(read_bytes(install / marker / "f.txt"), "ok");
    EXPECT_EQ(read_bytes(version_file), "public-1");
    fs::remove_all(install / marker);
    if (before) write_bytes(version_file, *before);
    else fs::remove(version_file);
}

// Runs the same download once plainly and once with a watch. The events and the install must
// match. on_bytes is called once per chunk with the declared total, its counts grow strictly, and
// the last count equals the full size.
TEST(DownloadUpdate, WatchSeesEveryByteAndChangesNothingElse) {
    ScratchFolder work;
    const std::string zip = make_zip_with_tool(work);
    LoopbackHttpServer server([&](const TestRequest&, TestConnection& c) {
        c.send(qm_test::http_head(200, "Content-Length: " + std::to_string(zip.size()) + "\r\n"));
        send_in_pieces(c, zip, 4);
    });
    Folders plain, watched;
    RecordingSink plain_sink, watched_sink;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    qm::DownloadWatch watch;
    watch.on_bytes = [&](std::uint64_t received, std::uint64_t expected) { seen.emplace_back(received, expected); };
    watch.stop_requested = [] { return false; };

    auto a = plain.run(plain_sink, server.url("/game.zip"));
    auto b = watched.run(watched_sink, server.url("/game.zip"), "2.0.0", {}, watch);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->success && b->success) << b->error.value_or("");
    EXPECT_EQ(watched_sink.events(), plain_sink.events());
    EXPECT_EQ(read_bytes(watched.install / "version.txt"), "2.0.0");
    ASSERT_EQ(seen.size(), watched_sink.progress().size() - 1);  // one per chunk; the final 100 is extra
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].second, zip.size());
        if (i) {
            EXPECT_GT(seen[i].first, seen[i - 1].first);
        }
    }
    EXPECT_EQ(seen.back().first, zip.size());
}

// Sets the stop flag once while the head is awaited and once after 3000 body bytes. Both runs must
// end with the stop text, delete the partial archive, leave version.txt and extraction untouched,
// and return within 4 seconds of the stop, because the server sends nothing more.
TEST(DownloadUpdate, StopRequestEndsTheDownloadAndRemovesThePartialArchive) {
    struct Case {
        const char* name;
        bool head_sent;  // the stop comes while the body is awaited, else while the head is
    };
    for (const Case& c : {Case{"waiting for the head", false}, Case{"in the body", true}}) {
        SCOPED_TRACE(c.name);
        Folders s;
        write_bytes(s.install / "version.txt", "1.0.0");
        LoopbackHttpServer server([&](const TestRequest&, TestConnection& conn) {
            if (c.head_sent) {
                conn.send(qm_test::http_head(200, "Content-Length: 100000\r\n"));
                conn.send(std::string(3000, 'p'));
            }
            conn.hang();
        });
        std::atomic<bool> stop{false};
        std::chrono::steady_clock::time_point stopped_at;
        std::uint64_t received = 0;
        qm::DownloadWatch watch;
        watch.on_bytes = [&](std::uint64_t r, std::uint64_t) { received = r; };
        watch.stop_requested = [&] { return stop.load(); };
        std::thread stopper([&] {
            // Stop once the partial archive is there (or, before the head, after a moment).
            for (int i = 0; i < 200 && (c.head_sent ? s.temp_files().empty() : i < 10); ++i)
                std::this_thread::sleep_for(20ms);
            // The stop is set 100 ms after the wait above ends, while the server is hanging.
            std::this_thread::sleep_for(100ms);
            stopped_at = std::chrono::steady_clock::now();
            stop = true;
        });
        RecordingSink sink;
        auto r = s.run(sink, server.url("/game.zip"), "2.0.0", {}, watch);
        auto ended = std::chrono::steady_clock::now();
        stopper.join();
        // Measured from setting the flag to the return. Since no data arrives after the stop, a
        // download that checked the flag only when bytes arrive would take longer than the bound.
        auto took = ended - stopped_at;
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->success);
        EXPECT_EQ(r->error, std::optional<std::string>(std::string(qm::download_stopped_text)));
        EXPECT_EQ(received, c.head_sent ? 3000u : 0u);
        EXPECT_TRUE(s.temp_files().empty());
        EXPECT_EQ(read_bytes(s.install / "version.txt"), "1.0.0");
        for (const auto& e : sink.events()) EXPECT_NE(e.name, "update-status");
        EXPECT_LT(took, 4s);  // the stop is seen while nothing arrives
    }
}

}  // namespace
