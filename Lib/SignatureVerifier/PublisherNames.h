#pragma once
// The publisher lists that callers pass to the signature checks: subject names and issuer
// names of the certificates whose signatures are accepted.
#include <array>
#include <string_view>

namespace authenticode {

inline constexpr std::array<const wchar_t*, 6> MicrosoftPublisherNames = {
    L"Microsoft Corporation",
    L"Microsoft Code Signing",
    L"Microsoft Windows XP Publisher",
    L"Microsoft Windows 2000 Publisher",
    L"Microsoft Windows Component Publisher",
    L"Microsoft Windows",
};

inline constexpr std::array<const wchar_t*, 3> MicrosoftIssuerNames = {
    L"Microsoft Code Signing PCA",
    L"Microsoft Windows Verification Intermediate PCA",
    L"Microsoft Windows Verification PCA",
};

// The subject names under which our own executables and support files are signed.
inline constexpr std::array<const wchar_t*, 3> MakerPublisherNames = {
    L"Orvena Deployment Publisher",
    L"Orvena Software Publisher",
    L"Orvena Update Publisher",
};

namespace Detail {
constexpr bool AllNonEmpty(const auto& names) {
    for (const wchar_t* name : names) {
        if (name == nullptr || std::wstring_view(name).empty()) return false;
    }
    return true;
}
}  // namespace Detail

// An empty name would match every certificate: none of the lists may hold one.
static_assert(Detail::AllNonEmpty(MicrosoftPublisherNames));
static_assert(Detail::AllNonEmpty(MicrosoftIssuerNames));
static_assert(Detail::AllNonEmpty(MakerPublisherNames));

}  // namespace authenticode
