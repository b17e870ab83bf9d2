/*
 * Reads the distribution settings of a package from XML into plain value objects. Three of the
 * parsers walk the children of the reader's current element, pass over those with other names and
 * build entries from the matching ones; ParseCryptoSettings reads only the attributes of the
 * current element. An entry lacking a required value raises CInvalidOperationException, which
 * abandons the whole call, so no partial result is returned. The parsers share no state and can be
 * called in whatever order the elements appear.
 */
#include "Deployment/KVDeployment/DistributionSettings.h"

#include <optional>

#include "Deployment/KVDeployment/OptionText.h"
#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVCore/Uri.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"

namespace KVDeployment {

namespace {

// The attribute's text, empty when it is missing.
std::wstring AttributeOrEmpty(KVXml::CXmlReader& reader, const wchar_t* name) {
    // The success flag is not looked at, so callers cannot tell a missing attribute from an empty
    // one; ParseCryptoSettings calls TryGetAttributeAs itself where that matters.
    std::wstring value;
    reader.TryGetAttributeAs(name, value);
    return value;
}

[[noreturn]] void ThrowInvalidOperation(const std::wstring& message) {
    KV_THROW(KVCore::CInvalidOperationException, message);
}

}  // namespace

CCryptoSettings::CCryptoSettings(std::wstring keyContainerName, std::wstring provider, std::uint32_t providerType,
                                 std::uint32_t encryptionAlgorithm, bool machineKeySet)
    : m_keyContainerName(std::move(keyContainerName)), m_provider(std::move(provider)),
      m_providerType(providerType), m_encryptionAlgorithm(encryptionAlgorithm), m_machineKeySet(machineKeySet) {
    if (m_keyContainerName.empty()) KV_THROW(KVCore::CArgumentException, L"keyContainerName", nullptr);
    if (m_provider.empty()) KV_THROW(KVCore::CArgumentException, L"provider", nullptr);
}

DistributionServerMap ParseDistributionServers(KVXml::CXmlReader& reader) {
    DistributionServerMap servers;
    OptionText::ForEachChildElement(reader, [&](KVXml::CXmlReader& child) {
        if (child.GetLocalName() != L"distroServer") return;
        const std::wstring name = AttributeOrEmpty(child, L"serverName");
        const std::wstring uriText = AttributeOrEmpty(child, L"uri");
        // Empty and missing count alike. The message carries both values, so the blank one shows
        // which is lacking.
        if (name.empty() || uriText.empty()) {
            ThrowInvalidOperation(KVCore::CString::Format(
                L"Missing required distribution server attribute: serverName: '%s', uri: '%s'", name, uriText));
        }
        // The first argument is the map key and the other two build the CDistributionServer in
        // place. On a repeated name try_emplace leaves the first entry alone, yet the later URI is
        // still parsed, because arguments are evaluated before the lookup.
        servers.try_emplace(name, name, KVCore::CUri(uriText).ToString());
    });
    return servers;
}

std::vector<CDistributionClientBinding> ParseDistributionClientBindings(KVXml::CXmlReader& reader) {
    std::vector<CDistributionClientBinding> bindings;
    OptionText::ForEachChildElement(reader, [&](KVXml::CXmlReader& child) {
        if (child.GetLocalName() != L"distroClientBinding") return;
        const std::wstring primary = AttributeOrEmpty(child, L"primaryDistroServerName");
        const std::wstring backup = AttributeOrEmpty(child, L"backupDistroServerName");
        const std::wstring begin = AttributeOrEmpty(child, L"ipAddressRangeBegin");
        const std::wstring end = AttributeOrEmpty(child, L"ipAddressRangeEnd");
        if (primary.empty() || begin.empty() || end.empty()) {
            ThrowInvalidOperation(KVCore::CString::Format(
                L"Missing distribution client binding attribute: primaryDistroServerName '%s', "
                L"backupDistroServerName '%s', ipAddressRangeBegin '%s', ipAddressRangeEnd '%s'",
                primary, backup, begin, end));
        }
        // Each end is parsed on its own so that the message quotes the text that failed; if both
        // are bad, only the beginning is reported.
        KVNet::CIPAddress rangeBegin, rangeEnd;
        if (!KVNet::CIPAddress::TryParse(begin, rangeBegin)) {
            ThrowInvalidOperation(
                KVCore::CString::Format(L"Bad distribution client binding ip address range begin '%s'", begin));
        }
        if (!KVNet::CIPAddress::TryParse(end, rangeEnd)) {
            ThrowInvalidOperation(
                KVCore::CString::Format(L"Bad distribution client binding ip address range end '%s'", end));
        }
        bindings.emplace_back(primary, backup, rangeBegin, rangeEnd);
    });
    return bindings;
}

std::vector<CEncryptedCredentials> ParseCredentials(KVXml::CXmlReader& reader) {
    // The message keeps its established spelling of the first name ("encryted").
    static constexpr const wchar_t* kNames[5] = {L"encryptedKey", L"encryptedUserName", L"userNameIV",
                                                 L"encryptedPassword", L"passwordIV"};
    static constexpr const wchar_t* kMessageNames[5] = {L"encrytedKey", L"encryptedUserName", L"userNameIV",
                                                        L"encryptedPassword", L"passwordIV"};
    std::vector<CEncryptedCredentials> credentials;
    OptionText::ForEachChildElement(reader, [&](KVXml::CXmlReader& child) {
        if (child.GetLocalName() != L"credential") return;
        Bytes values[5];
        bool anyMissing = false;
        // Decodes all five values before judging them, so that one message can list everything
        // that is lacking. A value counts as missing when its decoded form has no bytes, which
        // covers an absent attribute as well as an empty one.
        for (int i = 0; i < 5; ++i) {
            values[i] = KVCore::CConvert::FromBase64String(AttributeOrEmpty(child, kNames[i]));
            anyMissing = anyMissing || values[i].empty();
        }
        const std::wstring id = AttributeOrEmpty(child, L"id");
        if (anyMissing) {
            // Puts a name into the message only for a lacking value, and never the bytes of one
            // that is present. With only userNameIV lacking, the list reads '' '' 'userNameIV' ''
            // ''.
            auto missing = [&](int i) { return values[i].empty() ? kMessageNames[i] : L""; };
            ThrowInvalidOperation(KVCore::CString::Format(L"Missing required credential attribute: '%s' '%s' '%s' '%s' '%s'",
                                                          missing(0), missing(1), missing(2), missing(3), missing(4)));
        }
        credentials.emplace_back(std::move(values[0]), std::move(values[1]), std::move(values[2]),
                                 std::move(values[3]), std::move(values[4]), id);
    });
    return credentials;
}

CCryptoSettings ParseCryptoSettings(KVXml::CXmlReader& reader) {
    // The package's own marker for a number that was not given.
    constexpr std::uint32_t kNotSupplied = 0xFFFFFFFFu;
    reader.MoveToElement();
    const std::wstring keyContainerName = AttributeOrEmpty(reader, L"keyContainerName");
    const std::wstring provider = AttributeOrEmpty(reader, L"provider");
    // Gives the marker for an absent attribute; text that converts to 0xFFFFFFFF is therefore
    // reported as missing too.
    auto number = [&](const wchar_t* name) {
        std::wstring text;
        return reader.TryGetAttributeAs(name, text) ? OptionText::ToUInt32(text) : kNotSupplied;
    };
    const std::uint32_t providerType = number(L"providerType");
    const std::uint32_t encryptionAlgorithm = number(L"encryptionAlgorithm");
    std::wstring machineKeySetText;
    // Presence is kept apart from the value, because false is a legitimate setting and must not
    // look like a missing one. The && keeps ToBool from being given the empty text of an absent
    // attribute.
    const bool machineKeySetSupplied = reader.TryGetAttributeAs(L"machineKeyset", machineKeySetText);
    const bool machineKeySet = machineKeySetSupplied && OptionText::ToBool(machineKeySetText);

    // Only the first lacking attribute is reported, in the order of this chain: without both
    // provider and providerType the message names provider.
    const wchar_t* missing = nullptr;
    if (keyContainerName.empty()) {
        missing = L"keyContainerName";
    } else if (provider.empty()) {
        missing = L"provider";
    } else if (providerType == kNotSupplied) {
        missing = L"providerType";
    } else if (encryptionAlgorithm == kNotSupplied) {
        missing = L"encryptionAlgorithm";
    } else if (!machineKeySetSupplied) {
        missing = L"machineKeyset";
    }
    if (missing != nullptr) {
        ThrowInvalidOperation(
            KVCore::CString::Format(L"Missing required crypt setting attribute attribute: '%s':", missing));
    }
    return CCryptoSettings(keyContainerName, provider, providerType, encryptionAlgorithm, machineKeySet);
}

}  // namespace KVDeployment
