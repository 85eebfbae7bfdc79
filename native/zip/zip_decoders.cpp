/*
 * Builds streaming decoders for Zip entry data, stored, deflate, bzip2 or zstd, chosen by the
 * entry's method number. Each decoder owns a CompressedInput that reads only the byte range
 * [begin, end) of the archive file, refilling a 64 KiB buffer on demand; the stored decoder
 * instead reads straight into the caller's buffer. The three compressing decoders share pump,
 * which refills input, runs one library step and turns a step that makes no progress into a
 * truncation or corruption error. Compressing decoders are initialised through start before use,
 * and read returns 0 once the stream has ended.
 */
#include "zip/zip_decoders.h"

#include <algorithm>
#include <bzlib.h>
#include <string>
#include <zlib.h>
#include <zstd.h>

namespace qm::zip {

namespace {

constexpr std::size_t input_buffer_size = 64 * 1024;

const char* const data_past_end = "invalid Zip archive: Entry data extends past the end of the file";

// Method 0: bytes go from the file straight into the caller's buffer, with no intermediate buffer.
class StoredDecoder final : public Decoder {
public:
    explicit StoredDecoder(CompressedInput input) : input_(std::move(input)) {}
    Result<std::size_t> read(void* out, std::size_t size) override { return input_.read_direct(out, size); }

private:
    CompressedInput input_;
};

// Shared driver: feed input, pull output, detect the stream's end and a stream
// that stops before its end.
template <typename Step>
Result<std::size_t> pump(CompressedInput& input, bool& done, void* out, std::size_t size, Step step,
                         const char* truncated_text) {
    // Returns 0 after the stream end or for an empty request.
    if (done || size == 0) return std::size_t{0};
    std::size_t produced = 0;
    for (;;) {
        if (input.available == 0 && !input.exhausted()) {
            auto filled = input.refill();
            if (!filled) return make_error(filled.error());
        }
        std::size_t in_before = input.available;
        std::size_t out_before = produced;
        auto r = step(static_cast<unsigned char*>(out) + produced, size - produced, produced);
        if (!r) return make_error(r.error());
        if (*r) {  // stream end
            done = true;
            return produced;
        }
        // Returns as soon as any output exists, so a read may give fewer than size bytes; more
        // input is fetched only when a step produced nothing.
        if (produced > 0) return produced;
        // A step that consumed no input and produced no output: if the range is used up, the
        // stream was cut short; otherwise the data is treated as corrupt.
        if (input.available == in_before && produced == out_before) {
            if (input.exhausted() && input.available == 0) return make_error(truncated_text);
            // Input and room were offered and nothing moved: never spin.
            return make_error("compressed data is corrupt");
        }
    }
}

class DeflateDecoder final : public Decoder {
public:
    explicit DeflateDecoder(CompressedInput input) : input_(std::move(input)) {}
    ~DeflateDecoder() override {
        if (ready_) inflateEnd(&z_);
    }

    Result<void> init() {
        // Negative window bits select raw deflate with no zlib header, the form Zip entries hold.
        if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return make_error(z_.msg ? z_.msg : "inflate init failed");
        ready_ = true;
        return {};
    }

    Result<std::size_t> read(void* out, std::size_t size) override {
        // Capped at 1 GiB so the room fits zlib's uInt avail_out.
        size = std::min<std::size_t>(size, 1u << 30);
        return pump(
            input_, done_, out, size,
            [this](unsigned char* dst, std::size_t room, std::size_t& produced) -> Result<bool> {
                z_.next_in = const_cast<Bytef*>(input_.data);
                z_.avail_in = static_cast<uInt>(input_.available);
                z_.next_out = dst;
                z_.avail_out = static_cast<uInt>(room);
                int rc = inflate(&z_, Z_NO_FLUSH);
                // Advancing by what zlib consumed keeps data and available pointing at unconsumed
                // input across calls.
                std::size_t used = input_.available - z_.avail_in;
                input_.data += used;
                input_.available -= used;
                produced += room - z_.avail_out;
                if (rc == Z_STREAM_END) return true;
                // Z_BUF_ERROR only means no progress was possible; pump decides whether that is
                // truncation or corruption.
                if (rc == Z_OK || rc == Z_BUF_ERROR) return false;
                if (rc == Z_NEED_DICT) return make_error("deflate stream needs a preset dictionary");
                return make_error(z_.msg ? std::string(z_.msg) : std::string(zError(rc)));
            },
            "unexpected end of deflate stream");
    }

private:
    CompressedInput input_;
    z_stream z_{};
    bool ready_ = false;
    bool done_ = false;
};

const char* bzip2_error_text(int rc) {
    switch (rc) {
        case BZ_DATA_ERROR: return "bzip2 data integrity error";
        case BZ_DATA_ERROR_MAGIC: return "bzip2 stream has a bad signature";
        case BZ_MEM_ERROR: return "bzip2 decoder out of memory";
        case BZ_PARAM_ERROR: return "bzip2 parameter error";
        case BZ_CONFIG_ERROR: return "bzip2 library misconfigured";
        default: return "bzip2 decoder error";
    }
}

class Bzip2Decoder final : public Decoder {
public:
    explicit Bzip2Decoder(CompressedInput input) : input_(std::move(input)) {}
    ~Bzip2Decoder() override {
        if (ready_) BZ2_bzDecompressEnd(&bz_);
    }

    Result<void> init() {
        // Verbosity 0 and the normal, not small-memory, algorithm.
        int rc = BZ2_bzDecompressInit(&bz_, 0, 0);
        if (rc != BZ_OK) return make_error(bzip2_error_text(rc));
        ready_ = true;
        return {};
    }

    Result<std::size_t> read(void* out, std::size_t size) override {
        // The same cap, for bzip2's unsigned counts.
        size = std::min<std::size_t>(size, 1u << 30);
        return pump(
            input_, done_, out, size,
            [this](unsigned char* dst, std::size_t room, std::size_t& produced) -> Result<bool> {
                bz_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(input_.data));
                bz_.avail_in = static_cast<unsigned>(input_.available);
                bz_.next_out = reinterpret_cast<char*>(dst);
                bz_.avail_out = static_cast<unsigned>(room);
                int rc = BZ2_bzDecompress(&bz_);
                std::size_t used = input_.available - bz_.avail_in;
                input_.data += used;
                input_.available -= used;
                produced += room - bz_.avail_out;
                if (rc == BZ_STREAM_END) return true;
                if (rc == BZ_OK) return false;
                return make_error(bzip2_error_text(rc));
            },
            "unexpected end of bzip2 stream");
    }

private:
    CompressedInput input_;
    bz_stream bz_{};
    bool ready_ = false;
    bool done_ = false;
};

class ZstdDecoder final : public Decoder {
public:
    explicit ZstdDecoder(CompressedInput input) : input_(std::move(input)) {}
    ~ZstdDecoder() override { ZSTD_freeDStream(ds_); }

    Result<void> init() {
        ds_ = ZSTD_createDStream();
        if (!ds_) return make_error("zstd decoder out of memory");
        return {};
    }

    Result<std::size_t> read(void* out, std::size_t size) override {
        return pump(
            input_, done_, out, size,
            [this](unsigned char* dst, std::size_t room, std::size_t& produced) -> Result<bool> {
                // A frame that just ended with no input left ends the data; the
                // entry may hold several frames back to back.
                if (frame_complete_ && input_.available == 0 && input_.exhausted()) return true;
                ZSTD_inBuffer in{input_.data, input_.available, 0};
                ZSTD_outBuffer o{dst, room, 0};
                std::size_t rc = ZSTD_decompressStream(ds_, &o, &in);
                if (ZSTD_isError(rc)) return make_error(ZSTD_getErrorName(rc));
                input_.data += in.pos;
                input_.available -= in.pos;
                produced += o.pos;
                // The flag changes only when bytes moved; a return of 0 means a frame was fully
                // decoded and flushed.
                if (in.pos > 0 || o.pos > 0) frame_complete_ = (rc == 0);
                // Ends only after a complete frame, a step that produced nothing and input fully
                // used, so output still buffered in the library is drained first.
                if (frame_complete_ && o.pos == 0 && input_.available == 0 && input_.exhausted()) return true;
                return false;
            },
            "unexpected end of zstd stream");
    }

private:
    CompressedInput input_;
    ZSTD_DStream* ds_ = nullptr;
    bool frame_complete_ = false;
    bool done_ = false;
};

// A decoder whose init fails is destroyed here and only the error is returned.
template <typename D>
Result<std::unique_ptr<Decoder>> start(CompressedInput input) {
    auto d = std::make_unique<D>(std::move(input));
    auto r = d->init();
    if (!r) return make_error(r.error());
    return std::unique_ptr<Decoder>(std::move(d));
}

}  // namespace

CompressedInput::CompressedInput(const platform::File& file, std::uint64_t begin, std::uint64_t end)
    : file_(&file), pos_(begin), end_(end) {}

Result<void> CompressedInput::refill() {
    // No-op while unconsumed input remains or the range is used up.
    if (available > 0 || exhausted()) return {};
    if (buffer_.empty()) buffer_.resize(input_buffer_size);
    // Reads the smaller of the buffer and the rest of the range: begin 100, end 150 reads 50
    // bytes.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), end_ - pos_));
    auto n = platform::read_at(*file_, pos_, buffer_.data(), want);
    if (!n) return make_error(n.error());
    // A short read means the file ends before the entry's range does.
    if (*n < want) return make_error(data_past_end);
    pos_ += *n;
    data = buffer_.data();
    available = *n;
    return {};
}

Result<std::size_t> CompressedInput::read_direct(void* out, std::size_t size) {
    // Returns 0 at the end of the range; a zero-byte read before it means the file is too short.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, end_ - pos_));
    if (want == 0) return std::size_t{0};
    auto n = platform::read_at(*file_, pos_, out, want);
    if (!n) return make_error(n.error());
    if (*n == 0) return make_error(data_past_end);
    pos_ += *n;
    return *n;
}

// The same four methods make_decoder handles.
bool method_supported(std::uint16_t method) {
    return method == 0 || method == 8 || method == 12 || method == 93;
}

Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t method, const platform::File& file,
                                              std::uint64_t begin, std::uint64_t end) {
    CompressedInput input(file, begin, end);
    switch (method) {
        case 0: return std::unique_ptr<Decoder>(std::make_unique<StoredDecoder>(std::move(input)));
        case 8: return start<DeflateDecoder>(std::move(input));
        case 12: return start<Bzip2Decoder>(std::move(input));
        case 93: return start<ZstdDecoder>(std::move(input));
        default: return make_error("unsupported Zip archive: Compression method not supported");
    }
}

}  // namespace qm::zip
