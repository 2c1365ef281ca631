// Activation with any class name: the component library's entry point, given any UTF-16 as a
// counted, reference or null handle, with or without an answer location. Only "Corvane.USB"
// answers a factory; every other name is CLASS_E_CLASSNOTAVAILABLE with no factory and a message
// that names the class. The factory found is asked for an interface of any identifier.
//
// Input: the first byte chooses how the name is passed, the next 16 an interface identifier
// (when present); the rest, in pairs of bytes (low byte first), is the name.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "corvane/errors.h"
#include "corvane/strings.h"
#include "corvane/usb.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "activation: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what) {
    if (!condition) {
        fail(what);
    }
}

bool same(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

void check_factory(IActivationFactory* factory, const GUID& asked) {
    HSTRING name = nullptr;
    check(factory->lpVtbl->GetRuntimeClassName(factory, &name) == S_OK, "no class name");
    uint32_t length = 0;
    const char16_t* text = WindowsGetStringRawBuffer(name, &length);
    check(std::u16string_view(text, length) == u"Corvane.USB", "the factory's class differs");
    WindowsDeleteString(name);

    void* answer = &answer;
    const HRESULT code = factory->lpVtbl->QueryInterface(factory, &asked, &answer);
    const bool known = same(asked, IID_IUnknown) || same(asked, IID_IInspectable) ||
                       same(asked, IID_IAgileObject) || same(asked, IID_IActivationFactory) ||
                       same(asked, IID_Corvane_IUSBStatic);
    if (code == S_OK) {
        check(answer != nullptr, "QueryInterface answered S_OK and null");
        static_cast<IUnknown*>(answer)->lpVtbl->Release(static_cast<IUnknown*>(answer));
    } else {
        check(code == E_NOINTERFACE && answer == nullptr,
              "QueryInterface failed otherwise than E_NOINTERFACE");
    }
    check((code == S_OK) == known, "QueryInterface answered another set of interfaces");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t how = data[0];
    ++data;
    --size;
    GUID asked{};
    if (size >= sizeof(GUID)) {
        std::memcpy(&asked, data, sizeof(GUID));
        data += sizeof(GUID);
        size -= sizeof(GUID);
    }
    // The name, followed by U+0000 as a reference handle needs.
    std::u16string name(size / 2, u'\0');
    for (std::size_t i = 0; i < name.size(); ++i) {
        name[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }

    HSTRING_HEADER header{};
    HSTRING handle = nullptr;
    const bool reference = (how & 1) != 0;
    if (reference) {
        check(WindowsCreateStringReference(name.c_str(), static_cast<uint32_t>(name.size()),
                                           &header, &handle) == S_OK,
              "cannot make the name");
    } else {
        check(WindowsCreateString(name.data(), static_cast<uint32_t>(name.size()), &handle) == S_OK,
              "cannot make the name");
    }
    const bool wanted = (how & 2) == 0;
    IActivationFactory* factory = reinterpret_cast<IActivationFactory*>(&factory);
    const HRESULT code = DllGetActivationFactory(handle, wanted ? &factory : nullptr);
    if (!reference) {
        WindowsDeleteString(handle);
    }
    if (name == u"Corvane.USB") {
        check(code == S_OK, "the class was not found");
        if (wanted) {
            check(factory != nullptr, "no factory for the class");
            check_factory(factory, asked);
            factory->lpVtbl->Release(factory);
        }
        return 0;
    }
    check(code == CLASS_E_CLASSNOTAVAILABLE, "another class is not CLASS_E_CLASSNOTAVAILABLE");
    if (wanted) {
        check(factory == nullptr, "a factory for another class");
    }
    HRESULT recorded = S_OK;
    HSTRING message = nullptr;
    check(CorvaneGetLastError(&recorded, &message) == S_OK && recorded == code,
          "the failure was not recorded");
    uint32_t length = 0;
    const char16_t* text = WindowsGetStringRawBuffer(message, &length);
    const std::u16string_view shown(text, length);
    check(shown.find(u"is not activatable here") != std::u16string_view::npos,
          "the message does not say why");
    // The name appears quoted, its control characters (U+0000 included) as \u00XX, so that the
    // message itself holds none.
    std::u16string quoted = u"\"";
    for (const char16_t c : name) {
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            quoted.append(escaped, escaped + 6);
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back(u'"');
    check(shown.find(quoted) != std::u16string_view::npos, "the message does not name the class");
    for (const char16_t c : shown) {
        check(c >= 0x20 && c != 0x7F, "the message holds a control character");
    }
    WindowsDeleteString(message);
    return 0;
}
