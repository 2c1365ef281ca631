#include "boundary/host_callbacks.h"

#include "boundary/abi_types.h"
#include "platform/runtime/thread_pool.h"

namespace Corvane::Boundary {

using namespace Abi;

namespace {

// The host's object as the callback's own interface. A pointer typed as a callback may be an
// object of any kind; calling slot 3 of one that is not the callback would call whatever that
// object keeps there.
template <class Callback>
com_ptr<Callback> callback_interface(Callback* host, std::u16string_view what) {
    auto held = query<Callback>(host);
    if (!held) {
        throw Platform::hresult_error(
            E_NOINTERFACE, u"The " + std::u16string(what) + u" does not answer its interface");
    }
    return held;
}

}  // namespace

ReadCallback read_callback_of(Corvane_ReadCallback* host) {
    if (host == nullptr) {
        return {};
    }
    return [held = callback_interface(host, u"read callback")](const std::u16string& line) {
        CORVANE_EXPECT_OFF_REACTOR("the host's read callback");
        const reference_hstring payload(line);
        const HRESULT code = held->lpVtbl->Invoke(held.get(), payload.get());
        if (code < 0) {
            throw Platform::hresult_error(code, u"The host's read callback answered a failure");
        }
    };
}

ReadLinesCallback read_lines_callback_of(Corvane_ReadCallback* host) {
    auto held = query<Corvane_ReadLinesCallback>(host);
    if (!held) {
        return {};
    }
    return [held = std::move(held)](std::span<const std::u16string> lines) {
        CORVANE_EXPECT_OFF_REACTOR("the host's read-lines callback");
        std::size_t length = 0;
        for (const auto& line : lines) {
            length += line.size() + 1;
        }
        // A text of its own for each call: a host that pumps its main view inside the call may
        // be handed the next delivery before this one returns.
        std::u16string text;
        text.reserve(length);
        for (const auto& line : lines) {
            text += line;
            text += u'\n';
        }
        const reference_hstring payload(text);
        const HRESULT code = held->lpVtbl->Invoke(held.get(), payload.get(),
                                                  static_cast<std::uint32_t>(lines.size()));
        if (code < 0) {
            throw Platform::hresult_error(code, u"The host's read callback answered a failure");
        }
    };
}

DeviceRemovedCallback device_removed_callback_of(Corvane_DeviceRemovedCallback* host) {
    if (host == nullptr) {
        return {};
    }
    return [held = callback_interface(host, u"device removed callback")] {
        CORVANE_EXPECT_OFF_REACTOR("the host's device removed callback");
        const HRESULT code = held->lpVtbl->Invoke(held.get());
        if (code < 0) {
            throw Platform::hresult_error(code,
                                          u"The host's device removed callback answered a failure");
        }
    };
}

}  // namespace Corvane::Boundary
