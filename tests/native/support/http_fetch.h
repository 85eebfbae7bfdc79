/*
 * Runs one `http_get` and keeps what it delivers: each response head in arrival order, each body
 * chunk as given, and the returned error value. Both callbacks return true every time, and
 * `body()` joins the chunks for comparison.
 */
#pragma once
// One GET through the HTTP client with every head and chunk recorded.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"

namespace qm_test {

struct Fetched {
    std::vector<qm::net::ResponseHead> heads;
    std::vector<std::string> chunks;
    std::optional<qm::net::HttpError> error;
    std::string body() const {
        std::string all;
        for (const auto& c : chunks) all += c;
        return all;
    }
};

inline Fetched fetch(const std::string& url, const qm::net::HttpOptions& options = {}) {
    Fetched f;
    f.error = qm::net::http_get(
        url,
        [&](const qm::net::ResponseHead& h) {
            f.heads.push_back(h);
            return true;
        },
        [&](std::string_view c) {
            f.chunks.emplace_back(c);
            return true;
        },
        options);
    return f;
}

}  // namespace qm_test
