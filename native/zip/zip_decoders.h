#pragma once
// Decompressors for one entry's data. Internal to the ZIP reader.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.h"
#include "platform/files.h"

namespace qm::zip {

// The entry's compressed bytes, read through a small buffer, never past `end`.
class CompressedInput {
public:
    CompressedInput(const platform::File& file, std::uint64_t begin, std::uint64_t end);

    // Refills the buffer when it has been consumed. Fails on a read error or
    // when the file ends before the entry's compressed size.
    Result<void> refill();
    bool exhausted() const { return pos_ >= end_; }

    // Reads straight into `out` (stored entries); 0 once exhausted.
    Result<std::size_t> read_direct(void* out, std::size_t size);

    const unsigned char* data = nullptr;
    std::size_t available = 0;  // unread bytes at `data`

private:
    const platform::File* file_;
    std::uint64_t pos_;
    std::uint64_t end_;
    std::vector<unsigned char> buffer_;
};

class Decoder {
public:
    virtual ~Decoder() = default;
    // Up to `size` decompressed bytes; 0 only when the compressed stream has
    // properly ended. A stream cut short is an error.
    virtual Result<std::size_t> read(void* out, std::size_t size) = 0;
};

// For methods 0, 8, 12 and 93; null for any other method.
Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t method, const platform::File& file,
                                              std::uint64_t begin, std::uint64_t end);

bool method_supported(std::uint16_t method);

}  // namespace qm::zip
