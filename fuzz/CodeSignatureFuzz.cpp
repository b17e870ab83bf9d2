// Files whose embedded signatures are checked (downloads, support files, programs about to
// start): any bytes. Locating the PE certificate table or the ELF signature trailer, decoding
// the message and verifying it must end in an error code or a verdict, never in a read outside
// the file or a crash.
#include <cstdint>
#include <filesystem>
#include <string>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/WinTrust/WinTrust.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Orvena::Testing::ScopedPlatformRoot root;
    static const auto path = root.Path() / "drive_c" / "fuzz.exe";
    std::filesystem::create_directories(path.parent_path());
    Orvena::Testing::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size));

    Platform::HCERTSTORE store = nullptr;
    Platform::HCRYPTMSG message = nullptr;
    if (Platform::CryptQueryObject(Platform::CERT_QUERY_OBJECT_FILE, L"C:\\fuzz.exe",
                                   Platform::CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                                   Platform::CERT_QUERY_FORMAT_FLAG_ALL, 0, nullptr, nullptr, nullptr, &store, &message,
                                   nullptr)) {
        Platform::CertCloseStore(store, 0);
        Platform::CryptMsgClose(message);
    }
    Platform::WINTRUST_FILE_INFO file{sizeof(Platform::WINTRUST_FILE_INFO), L"C:\\fuzz.exe", nullptr, nullptr};
    Platform::WINTRUST_DATA trust{};
    trust.cbStruct = sizeof(trust);
    trust.dwUIChoice = Platform::WTD_UI_NONE;
    trust.dwUnionChoice = Platform::WTD_CHOICE_FILE;
    trust.pFile = &file;
    trust.dwStateAction = Platform::WTD_STATEACTION_VERIFY;
    Platform::WinVerifyTrustEx(Platform::INVALID_HANDLE_VALUE, &Platform::WINTRUST_ACTION_GENERIC_VERIFY_V2, &trust);
    return 0;
}
