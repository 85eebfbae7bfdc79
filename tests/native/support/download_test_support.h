/*
 * Helpers for the download tests. `RecordingSink` stands in for the event sink: it keeps every
 * emitted event under a mutex and can fail chosen emissions. `send_in_pieces` lets a
 * `LoopbackHttpServer` handler trickle a body out. `Folders` points the temp-folder variable at a
 * scratch folder for its lifetime and calls `download_update_in` with its install path. The two
 * `make_zip` helpers shell out to the `zip` tool and Python, and a nonzero exit fails the calling
 * test.
 */
#pragma once
// Shared by the download tests: an event recorder, a paced sender, the temp
// and install folders of one download, and archives made by real tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_server.h"
#include "support/update_test_utils.h"
#include "test_os.h"
#include "update/download.h"
#include "update/update_internal.h"

namespace qm_test::download {


namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qm_test::LoopbackHttpServer;
using qm_test::read_bytes;
using qm_test::ScopedEnv;
using qm_test::ScratchFolder;
using qm_test::TestConnection;
using qm_test::TestRequest;
using qm_test::write_bytes;

struct Event {
    std::string name;
    json payload;
    // Equality over name and payload lets `EXPECT_EQ` compare whole event lists, with the printer
    // below showing failures as name=json.
    bool operator==(const Event& o) const { return name == o.name && payload == o.payload; }
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) { return os << e.name << "=" << e.payload.dump(); }

// Records every event; `refuse` may turn an emission into a failure.
class RecordingSink : public qm::EventSink {
public:
    std::function<bool(const Event&)> refuse;

    qm::Result<void> emit(const std::string& event, const json& payload) override {
        Event e{event, payload};
        std::lock_guard<std::mutex> lock(mu_);
        // The event is stored before `refuse` is asked, so a refused emission still shows up in
        // `events()`.
        events_.push_back(e);
        if (refuse && refuse(e)) return qm::make_error("window is gone");
        return {};
    }
    // Returns a copy made under the lock, so a test can walk it while emissions go on.
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    // Payloads of download-progress events, in emission order; each must be an unsigned JSON
    // number.
    std::vector<std::uint64_t> progress() const {
        std::vector<std::uint64_t> out;
        for (const auto& e : events())
            if (e.name == "download-progress") {
                EXPECT_TRUE(e.payload.is_number_unsigned()) << e.payload.dump();
                out.push_back(e.payload.get<std::uint64_t>());
            }
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<Event> events_;
};

inline const Event unpacking{"update-status", json("正在解压文件...")};

// Sends a body in pieces with pauses, so the client sees several chunks.
inline void send_in_pieces(TestConnection& c, const std::string& body, size_t pieces) {
    // Ceiling division: a 10-byte body in 3 pieces gives step 4, which sends 4, 4 and 2 bytes.
    size_t step = (body.size() + pieces - 1) / pieces;
    for (size_t off = 0; off < body.size(); off += step) {
        // Stops without error once the peer has gone; the 20 ms pause keeps the pieces from
        // arriving as one read.
        if (!c.send(std::string_view(body).substr(off, step))) return;
        std::this_thread::sleep_for(20ms);
    }
}

// A temp folder (TMPDIR) and an install folder for one download.
struct Folders {
    ScratchFolder temp;
    ScratchFolder install;
    // Declared after `temp`, so that folder exists before its path goes into the variable, and the
    // variable's scope ends before `temp` is destroyed.
    ScopedEnv tmpdir{os::kTempFolderVariable, temp.path().string().c_str()};

    std::vector<fs::path> temp_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(temp.path())) out.push_back(e.path());
        // Sorted so that comparisons do not depend on the order in which directory entries are
        // listed.
        std::sort(out.begin(), out.end());
        return out;
    }
    qm::Result<qm::DownloadResult> run(RecordingSink& sink, const std::string& url, const std::string& version = "2.0.0",
                                       qm::net::HttpOptions options = {}, const qm::DownloadWatch& watch = {}) {
        // Passes empty integrity data and a default policy, leaving only the options and watch to
        // vary.
        return qm::detail::download_update_in(sink, url, version, {}, install.path(), options, qm::UpdatePolicy{},
                                              watch);
    }
    qm::Result<qm::DownloadResult> run_with(RecordingSink& sink, const std::string& url, const std::string& version,
                                            const qm::UpdateIntegrity& integrity,
                                            const qm::Result<qm::UpdatePolicy>& policy) {
        return qm::detail::download_update_in(sink, url, version, integrity, install.path(), {}, policy);
    }
};

// A real archive made by the `zip` tool: readme.txt and data/maps/a.bin.
inline std::string make_zip_with_tool(const ScratchFolder& work) {
    fs::create_directories(work / "stage/data/maps");
    write_bytes(work / "stage/readme.txt", "Tovrane 2.0.0\n");
    std::string bin;
    // 70,000 bytes of a varying pattern give the archive a file that spans many reads.
    for (int i = 0; i < 70000; ++i) bin += static_cast<char>(i * 7 % 251);
    write_bytes(work / "stage/data/maps/a.bin", bin);
    // Zipping from inside the stage folder makes entry names start at readme.txt and data/, with
    // no stage prefix.
    std::string cmd = "cd '" + (work / "stage").string() + "' && zip -q -r ../tool.zip readme.txt data";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_bytes(work / "tool.zip");
}

// A real archive made by Python's zipfile, deflated, with a version.txt entry of its own.
inline std::string make_zip_with_python(const ScratchFolder& work) {
    std::string out = (work / "py.zip").string();
    std::string cmd = "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED); "
                      "z.writestr('game/Zentha.exe','MZ'*5000); z.writestr('version.txt','from-archive'); z.close()\" '" +
                      out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_bytes(out);
}

}  // namespace qm_test::download
