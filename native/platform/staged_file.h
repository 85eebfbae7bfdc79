#pragma once
// Replacing a file in its folder in one step. The new content goes to a
// temporary sibling, which is then put in place of the final name: a reader,
// a killed process or a power cut sees the old file or the whole new one,
// never a torn one, and nothing at the final name is ever opened or followed.
//
// Per platform: the sibling's name scheme, the exclusive create, the
// replacing rename (rename(2); MoveFileExW with MOVEFILE_REPLACE_EXISTING),
// the leftover sweep and the free-space query.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/files.h"

namespace qm::platform {

// A temporary sibling being written; not visible under its final name yet.
// Dropped without commit_staged, it is closed and removed.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(File file, std::filesystem::path path) : file_(std::move(file)), path_(std::move(path)) {}
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() { discard(); }

    // Open for writing, empty at first.
    File& file() { return file_; }
    const std::filesystem::path& path() const { return path_; }
    bool pending() const { return !path_.empty(); }

    // Closes and removes the sibling; does nothing once committed or discarded.
    void discard() noexcept;
    // After a successful commit: nothing left to remove.
    void release() noexcept { path_.clear(); }

private:
    File file_;
    std::filesystem::path path_;
};

// Creates the temporary sibling of `target`, in target's folder, exclusively:
// never an existing file, never through a link. Its name carries a prefix of
// our own that no extracted entry can produce (see is_staged_name). When a
// plain file is at `target`, the sibling takes its permission bits.
// Before creating anything it fails, with the system's text, where writing
// `target` in place would have failed: `target` names a folder (or ends in a
// separator), or is an existing file the user may not write (read-only).
Result<StagedFile> create_staged_sibling(const std::filesystem::path& target);

// Closes the sibling and puts it in place of `target` in one step. Whatever
// is at `target` is replaced, not written through: a file, a running
// program, a link (the link itself, not what it points to), a FIFO. On
// failure the sibling is removed and `target` is as it was.
Result<void> commit_staged(StagedFile staged, const std::filesystem::path& target);

// True for a final path component that is one of our temporary siblings.
bool is_staged_name(std::string_view name);

// Removes temporary siblings that a killed run left directly in `folder`
// (names with our prefix only; links removed, not followed). Best effort:
// failures are ignored.
void remove_staged_leftovers(const std::filesystem::path& folder);

// The system's text for a full disk ("... (os error N)").
std::string no_space_error_text();

// Bytes the current user may still write on the file system that holds
// `path`; when `path` does not exist yet, its nearest existing parent counts.
Result<std::uint64_t> available_space(const std::filesystem::path& path);

}  // namespace qm::platform
