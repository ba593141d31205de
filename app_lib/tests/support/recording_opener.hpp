#pragma once

// The desktop's file opener as a test sees it: every path it was handed, in order. With
// `fail_with` set each call is refused with that text (and still recorded); `without_viewer`
// makes it a desktop that names no application for any file.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/files.hpp"

namespace fakton::test_support {

class RecordingOpener final : public commands::files::FileOpener {
public:
    util::Result<void> open_path(const std::string& path) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(path);
        if (refusal_) return std::unexpected(*refusal_);
        return {};
    }
    bool has_viewer(const std::string& /*path*/) override {
        std::lock_guard lock(mutex_);
        return viewer_;
    }
    void without_viewer() {
        std::lock_guard lock(mutex_);
        viewer_ = false;
    }
    void fail_with(std::optional<std::string> refusal) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(refusal);
    }
    [[nodiscard]] std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::optional<std::string> refusal_;
    bool viewer_ = true;
};

}  // namespace fakton::test_support
