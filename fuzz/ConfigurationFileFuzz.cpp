// The configuration file as it arrives on a machine. The first byte chooses its form: odd, the
// rest is encrypted first (so XML also reaches the reader behind the decryption); even, the rest
// is the file as it is. Loading must end in a configuration or an exception, never a crash.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "CORE/Business/ConfigurationEncryptor.h"
#include "CORE/Business/ConfigurationManager.h"
#include "CORE/DataAccess/DataBase.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/TestSupport/TestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Orvena::Testing::ScopedPlatformRoot root;
    static const bool quiet = [] {
        Orvena::Common::Logger::GetInstance()->SetLogLevel(Orvena::Common::Logger::Fatal);
        Orvena::Common::Logger::SetTraceSink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const std::filesystem::path file = Orvena::Common::Paths(Orvena::Common::Paths::Configuration, true).LogFile();
    std::filesystem::remove(file.string() + ".bak");
    std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) != 0) {
        const auto cipher = Orvena::CORE::ConfigurationEncryptor().Encrypt(content);
        content.assign(cipher.begin(), cipher.end());
    }
    Orvena::Testing::WriteFile(file, content);

    // A fresh private database each time: nothing stored decides in place of the file.
    auto db = std::make_shared<Orvena::CORE::DataBase>(std::filesystem::path());
    if (!db->Open()) return 0;
    try {
        Orvena::CORE::ConfigurationManager manager(db);
        (void)manager.GetConfiguredModules();
        manager.UpdateConserverUrl("https://node.example");
    } catch (const std::exception&) {
    }
    return 0;
}
