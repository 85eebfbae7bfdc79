#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/proxy.h"

namespace qm::net {

namespace {

using Clock = std::chrono::steady_clock;

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlHandle {
    CURLU* h = nullptr;
    UrlHandle() : h(curl_url()) {}
    explicit UrlHandle(CURLU* dup) : h(dup) {}
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    ~UrlHandle() { if (h) curl_url_cleanup(h); }
};

struct EasyHandle {
    CURL* h = curl_easy_init();
    EasyHandle() = default;
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
    ~EasyHandle() { if (h) curl_easy_cleanup(h); }
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// The scheme of an absolute URL ("http" for "HTTP://x"), or none for a relative one.
std::optional<std::string> scheme_of(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    for (size_t i = 1; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ':') return lower(text.substr(0, i));
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
}

std::string get_part(CURLU* u, CURLUPart part) {
    char* s = nullptr;
    if (curl_url_get(u, part, &s, 0) != CURLUE_OK || !s) return {};
    std::string out(s);
    curl_free(s);
    return out;
}

bool allowed_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// Bytes beyond ASCII as %XX, the way curl sends them in the path; curl would
// send them raw in the query.
std::string percent_encode_non_ascii(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

// Parses `text` into `u` (relative to what `u` holds). curl reads a C string,
// so a NUL would silently cut the address short: another control character
// in its place gets curl's own refusal for that part, as any control
// character inside an address does.
CURLUcode set_url(CURLU* u, const std::string& text) {
    std::string for_curl = text;
    std::replace(for_curl.begin(), for_curl.end(), '\0', '\x01');
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, for_curl.c_str(), 0);
    if (rc == CURLUE_OK && for_curl != text) rc = CURLUE_MALFORMED_INPUT;
    return rc;
}

// Checks an absolute http(s) URL held in `u`; returns its normal form, or the
// cause when it may not be fetched.
std::optional<std::string> checked_url(CURLU* u, std::string& cause) {
    std::string scheme = lower(get_part(u, CURLUPART_SCHEME));
    std::string host = get_part(u, CURLUPART_HOST);
    if (!allowed_scheme(scheme) || host.empty()) {
        cause = "URL scheme is not allowed";
        return std::nullopt;
    }
    std::string query = get_part(u, CURLUPART_QUERY);
    std::string encoded = percent_encode_non_ascii(query);
    if (encoded != query) {
        CURLUcode rc = curl_url_set(u, CURLUPART_QUERY, encoded.c_str(), 0);
        if (rc != CURLUE_OK) {
            cause = curl_url_strerror(rc);
            return std::nullopt;
        }
    }
    return get_part(u, CURLUPART_URL);
}

// Validates the caller's URL before curl sees it, so that no other scheme
// ever reaches curl. Returns the normal form, or the full builder error.
std::optional<std::string> validate_url(const std::string& text, UrlHandle& u, std::string& error) {
    // As standard URL parsers do: blanks and control characters around the
    // address are dropped, and blanks inside it are percent-encoded.
    std::string_view inner(text);
    while (!inner.empty() && static_cast<unsigned char>(inner.front()) <= 0x20) inner.remove_prefix(1);
    while (!inner.empty() && static_cast<unsigned char>(inner.back()) <= 0x20) inner.remove_suffix(1);
    std::string address;
    for (char c : inner) {
        if (c == ' ') address += "%20";
        else address += c;
    }
    auto scheme = scheme_of(address);
    if (!scheme) {
        error = "builder error: relative URL without a base";
        return std::nullopt;
    }
    if (!allowed_scheme(*scheme)) {
        error = "builder error for url (" + text + "): URL scheme is not allowed";
        return std::nullopt;
    }
    if (!u.h) {
        error = "builder error: out of memory";
        return std::nullopt;
    }
    CURLUcode rc = set_url(u.h, address);
    if (rc != CURLUE_OK) {
        error = std::string("builder error: ") + curl_url_strerror(rc);
        return std::nullopt;
    }
    std::string cause;
    auto normal = checked_url(u.h, cause);
    if (!normal) {
        error = "builder error for url (" + text + "): " + cause;
        return std::nullopt;
    }
    return normal;
}

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const char* env_value(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

// libcurl reads the proxy for plain http only from lower-case http_proxy
// (httpoxy: in a CGI script HTTP_PROXY can come from a request header). A
// desktop program has no such request, and users set HTTP_PROXY, so honour it
// here unless we run as a CGI script. NO_PROXY still applies: curl checks it
// against an explicitly set proxy too.
const char* upper_case_http_proxy_for(const std::string& scheme) {
    if (scheme != "http") return nullptr;
    if (env_value("http_proxy")) return nullptr;
    if (env_value("REQUEST_METHOD")) return nullptr;
    return env_value("HTTP_PROXY");
}

// The proxy we set ourselves: HTTP_PROXY as above, or, when no proxy variable
// is set at all, the one the user chose for the whole system. Otherwise none,
// and libcurl applies the variables itself.
std::optional<std::string> explicit_proxy_for(const std::string& scheme) {
    if (const char* upper = upper_case_http_proxy_for(scheme)) return std::string(upper);
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
        if (env_value(name)) return std::nullopt;
    return platform::system_proxy(scheme);
}

struct Transfer {
    const HeadHandler* on_head = nullptr;
    const ChunkHandler* on_chunk = nullptr;
    std::chrono::milliseconds stall{};
    const std::function<bool()>* stop_requested = nullptr;
    Clock::time_point last_activity{};

    // Per response head.
    std::string location;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;

    bool head_seen = false;
    bool redirect = false;  // the current response is a redirect we follow
    bool stopped = false;   // a handler asked to stop
    bool stalled = false;
    bool cancelled = false;
    CURL* easy = nullptr;
};

std::optional<std::uint64_t> parse_length(std::string_view v) {
    std::string t = trim(v);
    if (t.empty() || t.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->last_activity = Clock::now();
    if (t->head_seen) return n;  // trailers
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        t->location.clear();
        t->content_length.reset();
        t->chunked = false;
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return n;
        if (is_redirect_status(status) && !t->location.empty()) {
            t->redirect = true;
            return 0;  // aborts this response; the caller follows the location
        }
        t->head_seen = true;
        ResponseHead head;
        head.status = status;
        head.content_length = (t->chunked || !t->content_length) ? 0 : *t->content_length;
        if (!(*t->on_head)(head)) {
            t->stopped = true;
            return 0;
        }
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name = lower(trim(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    if (name == "location") t->location = trim(value);
    else if (name == "content-length") t->content_length = parse_length(value);
    else if (name == "transfer-encoding") t->chunked = lower(value).find("chunked") != std::string::npos;
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->last_activity = Clock::now();
    if (!t->head_seen) return n;  // not expected: redirect bodies are aborted
    if (!(*t->on_chunk)(std::string_view(data, n))) {
        t->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (*t->stop_requested && (*t->stop_requested)()) {
        t->cancelled = true;
        return 1;
    }
    if (Clock::now() - t->last_activity > t->stall) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

}  // namespace

std::optional<HttpError> http_get(const std::string& url, const HeadHandler& on_head,
                                  const ChunkHandler& on_chunk, const HttpOptions& options) {
    ensure_curl_initialised();
    auto request_error = [](std::string text) { return HttpError{HttpStage::request, false, std::move(text)}; };

    auto current = std::make_unique<UrlHandle>();
    std::string error;
    auto hop_url = validate_url(url, *current, error);
    if (!hop_url) return request_error(error);

    EasyHandle easy;
    if (!easy.h) return request_error("builder error: could not create an HTTP handle");
    CURL* h = easy.h;

    char errbuf[CURL_ERROR_SIZE];
    Transfer t;
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;
    t.stall = options.stall_timeout;
    t.stop_requested = &options.stop_requested;
    t.easy = h;

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, one hop at a time
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (options.receive_buffer_size > 0)
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(options.receive_buffer_size));

    int redirects = 0;
    for (;;) {
        std::string scheme = lower(get_part(current->h, CURLUPART_SCHEME));
        curl_easy_setopt(h, CURLOPT_URL, hop_url->c_str());
        const std::optional<std::string> proxy = explicit_proxy_for(scheme);
        curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : nullptr);

        errbuf[0] = '\0';
        t.redirect = false;
        t.last_activity = Clock::now();
        CURLcode rc = curl_easy_perform(h);

        if (t.cancelled) return HttpError{t.head_seen ? HttpStage::body : HttpStage::request, false, "stopped", true};
        if (t.redirect) {
            if (redirects >= options.max_redirects)
                return request_error("error following redirect for url (" + *hop_url + "): too many redirects");
            std::unique_ptr<UrlHandle> next(new UrlHandle(curl_url_dup(current->h)));
            CURLUcode urc = next->h ? set_url(next->h, t.location) : CURLUE_OUT_OF_MEMORY;
            std::string cause;
            std::optional<std::string> next_url;
            if (urc != CURLUE_OK) cause = curl_url_strerror(urc);
            else next_url = checked_url(next->h, cause);
            if (!next_url)
                return request_error("error following redirect for url (" + *hop_url + "): " + cause);
            ++redirects;
            current = std::move(next);
            hop_url = std::move(next_url);
            continue;
        }

        if (rc == CURLE_OK) {
            if (!t.head_seen) {
                // A response without a final head cannot happen over HTTP; keep the
                // contract that a complete transfer always announced its head.
                ResponseHead head;
                curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &head.status);
                t.head_seen = true;
                if (!on_head(head)) return HttpError{HttpStage::body, true, "stopped"};
            }
            return std::nullopt;
        }

        HttpStage stage = t.head_seen ? HttpStage::body : HttpStage::request;
        if (t.stopped) return HttpError{stage, true, "stopped"};
        std::string cause;
        if (t.stalled) cause = "operation timed out";
        else if (errbuf[0]) cause = errbuf;
        else cause = curl_easy_strerror(rc);
        while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r' || cause.back() == ' '))
            cause.pop_back();
        if (stage == HttpStage::body) return HttpError{stage, false, "request or response body error: " + cause};
        return request_error("error sending request for url (" + *hop_url + "): " + cause);
    }
}

std::optional<HttpError> http_get_body(const std::string& url, std::string& body, std::uint64_t limit,
                                       const HttpOptions& options) {
    body.clear();
    bool too_large = false;
    auto on_head = [&](const ResponseHead& head) {
        if (head.content_length > limit) {
            too_large = true;
            return false;
        }
        return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
        if (body.size() + chunk.size() > limit) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    auto err = http_get(url, on_head, on_chunk, options);
    if (err && too_large) {
        body.clear();
        return HttpError{HttpStage::body, false,
                         "request or response body error: the body is larger than " + std::to_string(limit) +
                             " bytes"};
    }
    if (err) body.clear();
    return err;
}

}  // namespace qm::net
