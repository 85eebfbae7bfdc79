#pragma once
// Small helpers for the update engine's tests: a scratch folder, scoped
// environment variables, whole-file reads and writes, a closed port.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/http_test_server.h"
#include "test_os.h"

namespace qm_test {

// A fresh folder under the temporary folder, removed with everything in it at the end.
class ScratchFolder {
public:
    ScratchFolder() : path_(os::make_temp_folder("qm-update-test-")) {}
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullptr, clears) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        os::set_env(name, value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        os::set_env(name_.c_str(), old_ ? old_->c_str() : nullptr);
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

inline std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Names in `dir` other than version.txt (left-over temporary files).
inline std::vector<std::string> strays(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename() != "version.txt") out.push_back(e.path().filename().string());
    return out;
}

// A port on 127.0.0.1 where nothing listens.
inline int closed_port() {
    LoopbackHttpServer s([](const TestRequest&, TestConnection&) {});
    int port = s.port();
    s.stop();
    return port;
}

}  // namespace qm_test
