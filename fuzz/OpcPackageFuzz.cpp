// Deployment packages as they arrive: any bytes. Opening (with and without a validator) and
// reading every part the package lists must end in a framework exception or in the part's
// bytes, never in a crash.
#include <cstdint>
#include <filesystem>
#include <string>

#include "Lib/Opc/VersionedContainer.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

void ReadAll(Opc::COpc& container) {
    for (const wchar_t* section : {L"", L"descriptors", L"cabs"}) {
        for (const auto& name : container.GetSectionPartNames(section)) {
            const std::wstring part = *section == L'\0' ? name : std::wstring(section) + L"/" + name;
            try {
                container.GetPartBytes(part, true);
            } catch (const KVCore::CException&) {
            }
        }
    }
    container.GetContentType(L"/[Content_Types].xml");
    container.GetContainerVersion();
    container.GetSigningCertificateThumbprint();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Orvena::Testing::ScopedPlatformRoot root;
    static const auto path = root.Path() / "drive_c" / "fuzz.zip";
    std::filesystem::create_directories(path.parent_path());
    Orvena::Testing::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size));

    try {
        Opc::CVersionedContainer container(L"C:\\fuzz.zip", nullptr, true);
        ReadAll(container);
    } catch (const KVCore::CException&) {
    }
    try {
        // A validator that accepts every certificate reaches the manifest and its signatures.
        Opc::CVersionedContainer container(L"C:\\fuzz.zip", [](const auto&) { return true; }, true);
        ReadAll(container);
    } catch (const KVCore::CException&) {
    }
    return 0;
}
