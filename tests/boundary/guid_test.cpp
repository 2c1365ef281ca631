// The SHA-1 and name-based UUID behind the identifiers of parameterized interfaces, checked
// against published test vectors and against values computed independently (Python's hashlib
// and uuid.uuid5 over the same bytes).

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "boundary/abi_types.h"
#include "platform/abi/abi_interfaces.h"
#include "platform/abi/guid.h"

namespace Corvane::Abi {
namespace {

std::string hex(const std::array<std::uint8_t, 20>& digest) {
    std::string text;
    char pair[3];
    for (auto byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

std::string text_of(const GUID& id) {
    return std::string(guid_text(id).view());
}

// The digest is a constant expression: the compiler computes identifiers.
static_assert(sha1("abc")[0] == 0xa9 && sha1("abc")[19] == 0x9d);

struct digest_case {
    std::string message;
    const char* digest;
};

TEST(Sha1, MatchesTheStandardVectorsAndEveryPaddingBoundary) {
    const std::vector<digest_case> cases = {
        // FIPS 180 examples.
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        // Lengths around the 64-byte block, where the padding takes one or two blocks.
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
        {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
        {std::string(120, 'a'), "f34c1488385346a55709ba056ddd08280dd4c6d6"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(sha1(c.message)), c.digest) << c.message.size() << " bytes";
    }
}

TEST(Sha1, MatchesTheMillionLetterVector) {
    const std::vector<std::uint8_t> million(1000000, 'a');
    EXPECT_EQ(hex(sha1(million.data(), million.size())),
              "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(NameBasedGuid, MatchesRfc4122VersionFive) {
    // uuid.uuid5(uuid.NAMESPACE_DNS, "python.org"), the example of Python's documentation.
    constexpr GUID dns = {
        0x6ba7b810u, 0x9dadu, 0x11d1u, {0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
    EXPECT_EQ(text_of(name_based_guid(dns, "python.org")),
              "{886313e1-3b8a-5372-9b90-0c9aee199e5d}");
}

TEST(Signatures, AreTheTextsTheIdentifiersAreDerivedFrom) {
    EXPECT_EQ(signature<sig::async_operation<sig::corvane_result>>::value.view(),
              "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};"
              "struct(Corvane.Result;enum(Corvane.Status;i4);string))");
    EXPECT_EQ(signature<sig::string_device_map>::value.view(),
              "pinterface({3c2925fe-8519-45c1-aa79-197b6718c1c1};string;"
              "rc(Windows.Devices.Enumeration.DeviceInformation;"
              "{52ed6a40-5c19-407c-b532-c5b513965da4}))");
    EXPECT_EQ(signature<sig::iterable<sig::string_device_pair>>::value.view(),
              "pinterface({faa585ea-6214-4217-afda-7f46de5869b3};"
              "pinterface({02b51929-c1c4-4a7e-8940-0312b5c18500};string;"
              "rc(Windows.Devices.Enumeration.DeviceInformation;"
              "{52ed6a40-5c19-407c-b532-c5b513965da4})))");
}

struct derived_case {
    GUID derived;
    const char* expected;
};

TEST(Signatures, DeriveTheIdentifiersComputedIndependently) {
    // Expected values: uuid.uuid5(UUID("11f47ad5-7b73-42c0-abae-878b1e16adee"), signature).
    // The first three are instantiations whose identifiers are widely published; they show that
    // the rule and the generic identifiers are those of the component model.
    const std::vector<derived_case> cases = {
        {guid_of<sig::iterable<sig::string_type>>, "{e2fcc7c1-3bfc-5a0b-b2b0-72e769d1cb7e}"},
        {guid_of<sig::map_view<sig::string_type, sig::string_type>>,
         "{ac7f26f2-feb7-5b2a-8ac4-345bc62caede}"},
        {guid_of<sig::iterator<sig::string_type>>, "{8c304ebb-6615-50a4-8829-879ecd443236}"},
        {guid_of<sig::async_operation<sig::corvane_result>>,
         "{3b5b0800-69c0-5128-aad0-0891794613a5}"},
        {guid_of<sig::async_operation_completed_handler<sig::corvane_result>>,
         "{197c7907-ad6f-595d-8a91-c37f9302430c}"},
        {guid_of<sig::string_device_map>, "{7eab4d51-bd7b-5f41-a646-b1be44374909}"},
        {guid_of<sig::async_operation<sig::string_device_map>>,
         "{04eeb813-eaa9-5e59-bb39-4fafa5be9409}"},
        {guid_of<sig::iterator<sig::string_device_pair>>, "{c271da78-b984-5332-aa9e-eef36df3aeb8}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(c.derived), c.expected);
    }
    // The published constants are the derived ones (also checked by static_assert).
    EXPECT_TRUE(same_guid(IID_IAsyncOperation_Corvane_Result,
                          guid_of<sig::async_operation<sig::corvane_result>>));
    EXPECT_TRUE(
        same_guid(IID_IKeyValuePair_String_DeviceInformation, guid_of<sig::string_device_pair>));
}

TEST(GuidText, IsLowerCaseInBracesWithDataFourSplitAfterTwoBytes) {
    EXPECT_EQ(text_of(IID_IUnknown), "{00000000-0000-0000-c000-000000000046}");
    EXPECT_EQ(text_of(IID_Corvane_IUSBClass), "{9a9c6140-bec2-4181-b703-19466ff9fc4b}");
}

}  // namespace
}  // namespace Corvane::Abi
