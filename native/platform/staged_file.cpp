/*
 * Moves pass on the file and path and clear the source's path, so one object alone removes the
 * sibling.
 */
#include "platform/staged_file.h"

namespace qm::platform {

StagedFile::StagedFile(StagedFile&& other) noexcept : file_(std::move(other.file_)), path_(std::move(other.path_)) {
    other.path_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        // Drops this object's own sibling first.
        discard();
        file_ = std::move(other.file_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

void StagedFile::discard() noexcept {
    (void)file_.close();
    if (path_.empty()) return;
    (void)remove_file(path_);
    path_.clear();
}

}  // namespace qm::platform
