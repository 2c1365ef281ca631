#pragma once

#include <cstdint>
#include <string>

namespace Corvane {

/// The outcome of an operation. A zeroed Status is Error.
enum class Status : std::int32_t { Error = 0, Success = 1 };

/// An operation's outcome with its confirmation or message. A default Result is Error with an
/// empty Payload.
struct Result {
    Corvane::Status Status = Status::Error;
    std::u16string Payload;

    friend bool operator==(const Result&, const Result&) = default;
};

}  // namespace Corvane
