#pragma once
// A plain HTTP(S) GET on libcurl. Every call uses a fresh handle; nothing is
// shared between calls. Error texts follow one convention:
//   "<kind phrase>[ for url (<url>)][: <cause>]"
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::net {

struct HttpOptions {
    std::chrono::milliseconds connect_timeout{30'000};
    // A transfer that receives nothing at all for this long fails.
    std::chrono::milliseconds stall_timeout{60'000};
    int max_redirects = 10;
    // Polled while the transfer runs, also while nothing arrives (about once a
    // second then); returning true stops it with HttpError::cancelled set.
    std::function<bool()> stop_requested;
    // Bytes read from the connection at a time; 0 keeps the client's default.
    // The body handler still gets pieces of at most 16 KiB.
    std::size_t receive_buffer_size = 0;
};

struct ResponseHead {
    long status = 0;
    // The declared content-length, or 0 when the response declares none.
    std::uint64_t content_length = 0;
};

enum class HttpStage {
    request,  // before the final response head arrived
    body,     // after it
};

struct HttpError {
    HttpStage stage = HttpStage::request;
    // A handler returned false; `text` then says only that, the caller has its own reason.
    bool stopped_by_handler = false;
    std::string text;
    // Stopped because HttpOptions::stop_requested said so.
    bool cancelled = false;
};

// Called once, when the head of the final (non-redirect) response has arrived.
// Returning false stops the transfer before any body is read.
using HeadHandler = std::function<bool(const ResponseHead&)>;
// Called for every chunk of the body in order, as the client receives it.
// Returning false stops the transfer.
using ChunkHandler = std::function<bool(std::string_view)>;

// GET `url` and stream the response. The status is handed to `on_head` but
// never judged. None on success.
std::optional<HttpError> http_get(const std::string& url, const HeadHandler& on_head,
                                  const ChunkHandler& on_chunk, const HttpOptions& options = {});

// GET `url` and collect the whole body, failing once it grows beyond `limit` bytes.
std::optional<HttpError> http_get_body(const std::string& url, std::string& body, std::uint64_t limit,
                                       const HttpOptions& options = {});

}  // namespace qm::net
