#pragma once

#include <memory>

#include "platform/runtime/export.h"

namespace Corvane::Platform {

/// The receiving side of an open device. Only DataReader reads it.
class CORVANE_PLATFORM_API InputStream {
  public:
    class CORVANE_PLATFORM_HIDDEN impl;
    explicit InputStream(std::shared_ptr<impl> state) : impl_(std::move(state)) {}
    const std::shared_ptr<impl>& state() const noexcept { return impl_; }

  private:
    std::shared_ptr<impl> impl_;
};

/// The sending side of an open device. Only DataWriter writes it.
class CORVANE_PLATFORM_API OutputStream {
  public:
    class CORVANE_PLATFORM_HIDDEN impl;
    explicit OutputStream(std::shared_ptr<impl> state) : impl_(std::move(state)) {}
    const std::shared_ptr<impl>& state() const noexcept { return impl_; }

  private:
    std::shared_ptr<impl> impl_;
};

}  // namespace Corvane::Platform
