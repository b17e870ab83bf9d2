/*
 * Holds the in-memory configuration shared by the configuration managers and answers queries about
 * it under one mutex, with helpers that parse configuration text and describe it for logs without
 * revealing it.
 */
#include "CORE/Business/IConfigurationManager.h"

#include <stdexcept>

#include "Platform/AgentCommon/FileHash.h"

namespace Orvena::CORE {

IConfigurationManager::IConfigurationManager() = default;
IConfigurationManager::~IConfigurationManager() = default;

Common::AgentConfigurationInfo IConfigurationManager::GetAgentConfiguration() const {
    // The copy is complete before the lock is released. The mutex is not recursive, so code
    // already holding it must not call this method.
    std::lock_guard lock(_configurationMutex);
    return _agentConfiguration;
}

std::vector<ProductCodes> IConfigurationManager::GetConfiguredModules() const {
    std::lock_guard lock(_configurationMutex);
    std::vector<ProductCodes> modules;
    if (_agentConfiguration.otb) modules.push_back(ProductCodes::Otb);
    if (_agentConfiguration.okt) modules.push_back(ProductCodes::Okt);
    if (_agentConfiguration.oif) modules.push_back(ProductCodes::Oif);
    if (_agentConfiguration.ohlk) modules.push_back(ProductCodes::Ohlk);
    // One test for both records keeps product 8 from appearing twice: otb and oif together give
    // 30, 28, 8.
    if (_agentConfiguration.oej || _agentConfiguration.oif) modules.push_back(ProductCodes::Oej);
    if (_agentConfiguration.oyr) modules.push_back(ProductCodes::Oyr);
    return modules;
}

Common::AgentConfigurationInfo ParseAgentConfiguration(const std::string& json) {
    Common::AgentConfigurationInfo configuration;
    try {
        configuration = json;
    } catch (const std::invalid_argument& error) {
        std::string message = error.what();
        // "bad value; last read: 'x'" becomes "bad value"; a message without the marker passes
        // unchanged.
        const auto quote = message.find("; last read:");
        if (quote != std::string::npos) message.erase(quote);
        throw std::invalid_argument(message);
    }
    return configuration;
}

std::string DescribeContent(const std::string& bytes) {
    return std::to_string(bytes.size()) + " bytes, sha256 " + Common::FileHash::OfBytes(bytes);
}

}  // namespace Orvena::CORE
