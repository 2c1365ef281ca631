#include "boundary/activation.h"

#include <array>
#include <atomic>
#include <string>

#include "boundary/one_time.h"
#include "boundary/usb_factory.h"

namespace Corvane::Boundary {

using namespace Abi;

namespace {

/// One activatable class: its name and its factory.
struct activatable_class {
    std::u16string_view name;
    IActivationFactory* factory;
};

// The process-wide state word of the initialisation, and what the initialisation builds: the
// factory of each class and the table the entry point looks names up in. Never torn down.
std::atomic<int> state{not_started};
std::array<activatable_class, 1> classes{};

// A name as a message may show it: control characters (U+0000 included) as \u00XX.
std::u16string printable(std::u16string_view name) {
    constexpr char16_t digits[] = u"0123456789abcdef";
    std::u16string shown;
    for (const char16_t c : name) {
        if (c < 0x20 || c == 0x7F) {
            shown += u"\\u00";
            shown += digits[c >> 4];
            shown += digits[c & 0xF];
        } else {
            shown += c;
        }
    }
    return shown;
}

void initialise() {
    auto* factory = new usb_factory();
    classes = {activatable_class{usb_class_name, factory->get<IActivationFactory>()}};
    note_initialisation();
}

}  // namespace

}  // namespace Corvane::Boundary

using namespace Corvane::Boundary;

extern "C" CORVANE_PUBLIC HRESULT DllGetActivationFactory(HSTRING activatableClassId,
                                                          IActivationFactory** factory) {
    Corvane::Abi::clear(factory);
    try {
        run_once(state, initialise);
        const auto name = Corvane::Abi::view_of(activatableClassId);
        for (const auto& entry : classes) {
            if (entry.name == name) {
                if (factory) {
                    entry.factory->lpVtbl->AddRef(entry.factory);
                    *factory = entry.factory;
                }
                return S_OK;
            }
        }
        return Corvane::Abi::record_failure(CLASS_E_CLASSNOTAVAILABLE,
                                            u"The class \"" + printable(name) +
                                                u"\" is not activatable here; this library "
                                                u"makes Corvane.USB");
    } catch (...) {
        return Corvane::Abi::record_current_exception();
    }
}
