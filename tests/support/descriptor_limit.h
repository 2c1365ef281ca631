#pragma once

// Running out of file descriptors for real: RLIMIT_NOFILE lowered to the lowest free descriptor
// number, so that the next open() or opendir() of this process fails with EMFILE, and put back
// at the end of the scope.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>

namespace Corvane::Testing {

class DescriptorLimit {
  public:
    /// Lowers the limit. Start what the test needs beforehand (the thread pool, a main view):
    /// nothing here can open a descriptor until the limit is restored.
    DescriptorLimit() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
            throw std::runtime_error("getrlimit failed");
        }
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest_free < 0) {
            throw std::runtime_error("no descriptor left before the limit was lowered");
        }
        ::close(lowest_free);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
            throw std::runtime_error("setrlimit failed");
        }
    }
    ~DescriptorLimit() { restore(); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    /// Puts the limit back before the scope ends. Idempotent.
    void restore() noexcept {
        if (!restored_) {
            ::setrlimit(RLIMIT_NOFILE, &saved_);
            restored_ = true;
        }
    }

  private:
    rlimit saved_{};
    bool restored_ = false;
};

}  // namespace Corvane::Testing
