#pragma once
// Where vendor patch files may be fetched from: the distribution servers, which server serves
// each range of client addresses, the encrypted credentials for them and the key container
// that decrypts those credentials. The credentials stay encrypted here, and none of their
// bytes is ever traced or put into an exception text.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVNet/IPAddress.h"

namespace KVXml {
class CXmlReader;
}

namespace KVDeployment {

class CDistributionServer {
public:
    CDistributionServer(std::wstring serverName, std::wstring uri)
        : m_serverName(std::move(serverName)), m_uri(std::move(uri)) {}
    const std::wstring& GetServerName() const { return m_serverName; }
    // Canonical form.
    const std::wstring& GetUri() const { return m_uri; }

private:
    std::wstring m_serverName;
    std::wstring m_uri;
};

// Keyed by the exact, case-sensitive server name.
using DistributionServerMap = std::map<std::wstring, CDistributionServer>;

class CDistributionClientBinding {
public:
    CDistributionClientBinding(std::wstring primaryServerName, std::wstring backupServerName,
                               KVNet::CIPAddress rangeBegin, KVNet::CIPAddress rangeEnd)
        : m_primaryServerName(std::move(primaryServerName)), m_backupServerName(std::move(backupServerName)),
          m_rangeBegin(rangeBegin), m_rangeEnd(rangeEnd) {}
    const std::wstring& GetPrimaryDistributionServerName() const { return m_primaryServerName; }
    // May be empty.
    const std::wstring& GetBackupDistributionServerName() const { return m_backupServerName; }
    const KVNet::CIPAddress& GetRangeBegin() const { return m_rangeBegin; }
    const KVNet::CIPAddress& GetRangeEnd() const { return m_rangeEnd; }

private:
    std::wstring m_primaryServerName;
    std::wstring m_backupServerName;
    KVNet::CIPAddress m_rangeBegin;
    KVNet::CIPAddress m_rangeEnd;
};

using Bytes = std::vector<std::uint8_t>;

class CEncryptedCredentials {
public:
    CEncryptedCredentials(Bytes encryptedKey, Bytes encryptedUserName, Bytes userNameIV, Bytes encryptedPassword,
                          Bytes passwordIV, std::wstring id)
        : m_encryptedKey(std::move(encryptedKey)), m_encryptedUserName(std::move(encryptedUserName)),
          m_userNameIV(std::move(userNameIV)), m_encryptedPassword(std::move(encryptedPassword)),
          m_passwordIV(std::move(passwordIV)), m_id(std::move(id)) {}
    const Bytes& GetEncryptedKey() const { return m_encryptedKey; }
    const Bytes& GetEncryptedUserName() const { return m_encryptedUserName; }
    const Bytes& GetUserNameIV() const { return m_userNameIV; }
    const Bytes& GetEncryptedPassword() const { return m_encryptedPassword; }
    const Bytes& GetPasswordIV() const { return m_passwordIV; }
    // May be empty.
    const std::wstring& GetId() const { return m_id; }

private:
    Bytes m_encryptedKey;
    Bytes m_encryptedUserName;
    Bytes m_userNameIV;
    Bytes m_encryptedPassword;
    Bytes m_passwordIV;
    std::wstring m_id;
};

class CCryptoSettings {
public:
    // An empty key container name or provider throws CArgumentException ("keyContainerName",
    // "provider").
    CCryptoSettings(std::wstring keyContainerName, std::wstring provider, std::uint32_t providerType,
                    std::uint32_t encryptionAlgorithm, bool machineKeySet);
    const std::wstring& GetKeyContainerName() const { return m_keyContainerName; }
    const std::wstring& GetProvider() const { return m_provider; }
    std::uint32_t GetProviderType() const { return m_providerType; }
    std::uint32_t GetEncryptionAlgorithm() const { return m_encryptionAlgorithm; }
    bool GetMachineKeySet() const { return m_machineKeySet; }

private:
    std::wstring m_keyContainerName;
    std::wstring m_provider;
    std::uint32_t m_providerType;
    std::uint32_t m_encryptionAlgorithm;
    bool m_machineKeySet;
};

// Each is called with the reader on the element of its name and reads up to its end.
// A server name met twice keeps its first server.
DistributionServerMap ParseDistributionServers(KVXml::CXmlReader& reader);
std::vector<CDistributionClientBinding> ParseDistributionClientBindings(KVXml::CXmlReader& reader);
std::vector<CEncryptedCredentials> ParseCredentials(KVXml::CXmlReader& reader);
// From the attributes of "cryptoSetting" itself.
CCryptoSettings ParseCryptoSettings(KVXml::CXmlReader& reader);

}  // namespace KVDeployment
