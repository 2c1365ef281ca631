#pragma once

// Interface identifiers, and the derivation of the identifiers of parameterized interfaces from
// their type signatures. An instantiation such as IMap<String, DeviceInformation> has no
// identifier of its own in any table: its identifier is the name-based (version 5) UUID, over
// SHA-1, of the fixed namespace 11f47ad5-7b73-42c0-abae-878b1e16adee followed by the UTF-8 type
// signature, for example "pinterface({3c2925fe-...};string;rc(...))". Everything here is
// constexpr, so each instantiation's identifier is computed by the compiler, the same in every
// build; the published identifiers in include/corvane are checked against it by static_assert.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/base.h"

namespace Corvane::Abi {

/// Whether two identifiers are equal.
constexpr bool same_guid(const GUID& a, const GUID& b) noexcept {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}

/// A text of fixed length usable as a template argument and in constant expressions.
template <std::size_t N>
struct fixed_string {
    char chars[N + 1]{};

    constexpr fixed_string() = default;
    constexpr fixed_string(const char (&text)[N + 1]) {
        for (std::size_t i = 0; i < N; ++i) {
            chars[i] = text[i];
        }
    }
    static constexpr std::size_t size() noexcept { return N; }
    constexpr std::string_view view() const noexcept { return {chars, N}; }

    template <std::size_t M>
    constexpr fixed_string<N + M> operator+(const fixed_string<M>& other) const {
        fixed_string<N + M> joined;
        for (std::size_t i = 0; i < N; ++i) {
            joined.chars[i] = chars[i];
        }
        for (std::size_t i = 0; i < M; ++i) {
            joined.chars[N + i] = other.chars[i];
        }
        return joined;
    }
};
template <std::size_t N>
fixed_string(const char (&)[N]) -> fixed_string<N - 1>;

namespace detail {

constexpr std::uint32_t rotate_left(std::uint32_t value, int bits) noexcept {
    return (value << bits) | (value >> (32 - bits));
}

}  // namespace detail

namespace detail {

/// The SHA-1 digest (FIPS 180-4) of `size` bytes, the i-th of which is byte(i). A function of
/// the byte, rather than a pointer, lets constant expressions hash texts and concatenations
/// without reinterpreting or copying them.
template <class Byte>
constexpr std::array<std::uint8_t, 20> sha1_of(std::size_t size, Byte byte) noexcept {
    std::uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    // The message is padded with 0x80, zeros, and its length in bits as a 64-bit big-endian
    // number, to a whole number of 64-byte blocks.
    const std::size_t padded = ((size + 8) / 64 + 1) * 64;
    const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
    auto byte_at = [&](std::size_t i) -> std::uint8_t {
        if (i < size) {
            return byte(i);
        }
        if (i == size) {
            return 0x80;
        }
        if (i >= padded - 8) {
            return static_cast<std::uint8_t>(bits >> (8 * (padded - 1 - i)));
        }
        return 0;
    };
    for (std::size_t block = 0; block < padded; block += 64) {
        std::uint32_t w[80]{};
        for (std::size_t t = 0; t < 16; ++t) {
            w[t] = static_cast<std::uint32_t>(byte_at(block + 4 * t)) << 24 |
                   static_cast<std::uint32_t>(byte_at(block + 4 * t + 1)) << 16 |
                   static_cast<std::uint32_t>(byte_at(block + 4 * t + 2)) << 8 |
                   static_cast<std::uint32_t>(byte_at(block + 4 * t + 3));
        }
        for (std::size_t t = 16; t < 80; ++t) {
            w[t] = rotate_left(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (std::size_t t = 0; t < 80; ++t) {
            std::uint32_t f = 0;
            std::uint32_t k = 0;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999u;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1u;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDCu;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6u;
            }
            const std::uint32_t next = rotate_left(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotate_left(b, 30);
            b = a;
            a = next;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::array<std::uint8_t, 20> digest{};
    for (std::size_t i = 0; i < 20; ++i) {
        digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    }
    return digest;
}

}  // namespace detail

/// The SHA-1 digest of a sequence of bytes.
constexpr std::array<std::uint8_t, 20> sha1(const std::uint8_t* data, std::size_t size) noexcept {
    return detail::sha1_of(size, [data](std::size_t i) { return data[i]; });
}

/// The SHA-1 digest of a text's bytes.
constexpr std::array<std::uint8_t, 20> sha1(std::string_view text) noexcept {
    return detail::sha1_of(text.size(),
                           [text](std::size_t i) { return static_cast<std::uint8_t>(text[i]); });
}

/// The name-based (version 5) UUID of `name` in the namespace `space` (RFC 4122 section 4.3):
/// SHA-1 over the namespace's 16 bytes in network order followed by the name's bytes, the first
/// 16 bytes of the digest with the version and variant bits set.
constexpr GUID name_based_guid(const GUID& space, std::string_view name) noexcept {
    std::uint8_t prefix[16]{};
    for (std::size_t i = 0; i < 4; ++i) {
        prefix[i] = static_cast<std::uint8_t>(space.Data1 >> (24 - 8 * i));
    }
    prefix[4] = static_cast<std::uint8_t>(space.Data2 >> 8);
    prefix[5] = static_cast<std::uint8_t>(space.Data2);
    prefix[6] = static_cast<std::uint8_t>(space.Data3 >> 8);
    prefix[7] = static_cast<std::uint8_t>(space.Data3);
    for (std::size_t i = 0; i < 8; ++i) {
        prefix[8 + i] = space.Data4[i];
    }
    auto d = detail::sha1_of(16 + name.size(), [&](std::size_t i) {
        return i < 16 ? prefix[i] : static_cast<std::uint8_t>(name[i - 16]);
    });
    d[6] = static_cast<std::uint8_t>((d[6] & 0x0F) | 0x50);
    d[8] = static_cast<std::uint8_t>((d[8] & 0x3F) | 0x80);
    GUID id{};
    id.Data1 = static_cast<std::uint32_t>(d[0]) << 24 | static_cast<std::uint32_t>(d[1]) << 16 |
               static_cast<std::uint32_t>(d[2]) << 8 | d[3];
    id.Data2 = static_cast<std::uint16_t>(d[4] << 8 | d[5]);
    id.Data3 = static_cast<std::uint16_t>(d[6] << 8 | d[7]);
    for (std::size_t i = 0; i < 8; ++i) {
        id.Data4[i] = d[8 + i];
    }
    return id;
}

/// The namespace of the identifiers of parameterized interface instantiations.
inline constexpr GUID parameterized_namespace = {
    0x11f47ad5u, 0x7b73u, 0x42c0u, {0xab, 0xae, 0x87, 0x8b, 0x1e, 0x16, 0xad, 0xee}};

/// The text form of an identifier in a signature: lower-case, in braces.
constexpr fixed_string<38> guid_text(const GUID& id) noexcept {
    constexpr char digits[] = "0123456789abcdef";
    fixed_string<38> text;
    std::size_t at = 0;
    auto put = [&](std::uint64_t value, int nibbles) {
        for (int i = nibbles - 1; i >= 0; --i) {
            text.chars[at++] = digits[(value >> (4 * i)) & 0xF];
        }
    };
    text.chars[at++] = '{';
    put(id.Data1, 8);
    text.chars[at++] = '-';
    put(id.Data2, 4);
    text.chars[at++] = '-';
    put(id.Data3, 4);
    text.chars[at++] = '-';
    put(id.Data4[0], 2);
    put(id.Data4[1], 2);
    text.chars[at++] = '-';
    for (std::size_t i = 2; i < 8; ++i) {
        put(id.Data4[i], 2);
    }
    text.chars[at++] = '}';
    return text;
}

// ---- Type signatures ---------------------------------------------------------------------

/// The type signature of a type, as signature<T>::value (a fixed_string). Specialised below for
/// the fundamental types and the generic interfaces, and elsewhere for each named type.
template <class T>
struct signature;

namespace sig {

// Tags naming types in signatures. A runtime class, structure or enumeration gets its own tag
// type with a specialisation of signature<> where it is declared.
struct string_type;
struct int32_type;

template <class T>
struct async_operation;
template <class T>
struct async_operation_completed_handler;
template <class K, class V>
struct map;
template <class K, class V>
struct map_view;
template <class K, class V>
struct key_value_pair;
template <class T>
struct iterable;
template <class T>
struct iterator;

}  // namespace sig

template <>
struct signature<sig::string_type> {
    static constexpr fixed_string value{"string"};
};
template <>
struct signature<sig::int32_type> {
    static constexpr fixed_string value{"i4"};
};

/// The signature of a parameterized interface: its generic identifier, then its arguments.
template <GUID Generic, class... Args>
struct pinterface_signature {
    static constexpr auto value = [] {
        auto text = fixed_string{"pinterface("} + guid_text(Generic);
        return (text + ... + (fixed_string{";"} + signature<Args>::value)) + fixed_string{")"};
    }();
};

// The identifiers of the generic interfaces themselves, the first element of their signatures.
inline constexpr GUID generic_async_operation = {
    0x9fc2b0bbu, 0xe446u, 0x44e2u, {0xaa, 0x61, 0x9c, 0xab, 0x8f, 0x63, 0x6a, 0xf2}};
inline constexpr GUID generic_async_operation_completed_handler = {
    0xfcdcf02cu, 0xe5d8u, 0x4478u, {0x91, 0x5a, 0x4d, 0x90, 0xb7, 0x4b, 0x83, 0xa5}};
inline constexpr GUID generic_map = {
    0x3c2925feu, 0x8519u, 0x45c1u, {0xaa, 0x79, 0x19, 0x7b, 0x67, 0x18, 0xc1, 0xc1}};
inline constexpr GUID generic_map_view = {
    0xe480ce40u, 0xa338u, 0x4adau, {0xad, 0xcf, 0x27, 0x22, 0x72, 0xe4, 0x8c, 0xb9}};
inline constexpr GUID generic_key_value_pair = {
    0x02b51929u, 0xc1c4u, 0x4a7eu, {0x89, 0x40, 0x03, 0x12, 0xb5, 0xc1, 0x85, 0x00}};
inline constexpr GUID generic_iterable = {
    0xfaa585eau, 0x6214u, 0x4217u, {0xaf, 0xda, 0x7f, 0x46, 0xde, 0x58, 0x69, 0xb3}};
inline constexpr GUID generic_iterator = {
    0x6a79e863u, 0x4300u, 0x459au, {0x99, 0x66, 0xcb, 0xb6, 0x60, 0x96, 0x3e, 0xe1}};

template <class T>
struct signature<sig::async_operation<T>> : pinterface_signature<generic_async_operation, T> {};
template <class T>
struct signature<sig::async_operation_completed_handler<T>>
    : pinterface_signature<generic_async_operation_completed_handler, T> {};
template <class K, class V>
struct signature<sig::map<K, V>> : pinterface_signature<generic_map, K, V> {};
template <class K, class V>
struct signature<sig::map_view<K, V>> : pinterface_signature<generic_map_view, K, V> {};
template <class K, class V>
struct signature<sig::key_value_pair<K, V>> : pinterface_signature<generic_key_value_pair, K, V> {};
template <class T>
struct signature<sig::iterable<T>> : pinterface_signature<generic_iterable, T> {};
template <class T>
struct signature<sig::iterator<T>> : pinterface_signature<generic_iterator, T> {};

/// The signature of a runtime class: its name and the identifier of its default interface.
template <fixed_string Name, GUID DefaultInterface>
struct runtime_class_signature {
    static constexpr auto value = fixed_string{"rc("} + Name + fixed_string{";"} +
                                  guid_text(DefaultInterface) + fixed_string{")"};
};

/// The signature of an enumeration: its name and its underlying type.
template <fixed_string Name, class Underlying>
struct enum_signature {
    static constexpr auto value = fixed_string{"enum("} + Name + fixed_string{";"} +
                                  signature<Underlying>::value + fixed_string{")"};
};

/// The signature of a structure: its name and its fields' types in order.
template <fixed_string Name, class... Fields>
struct struct_signature {
    static constexpr auto value = [] {
        auto text = fixed_string{"struct("} + Name;
        return (text + ... + (fixed_string{";"} + signature<Fields>::value)) + fixed_string{")"};
    }();
};

/// The identifier that a parameterized instantiation derives from its signature.
template <class T>
inline constexpr GUID guid_of = name_based_guid(parameterized_namespace,
                                                signature<T>::value.view());

}  // namespace Corvane::Abi
