/*
 * Turns the XML bytes of the core options into an immutable options object. DeSerialize checks the
 * shape of the document, then feeds the attributes of "simpleCoreOptions" one by one through
 * ApplyOption into a Builder, whose Build hands over the finished fields. An attribute that is
 * absent leaves its default in place.
 */
#include "Deployment/KVDeployment/CoreDeploymentOptions.h"

#include "Deployment/KVDeployment/OptionText.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"

namespace KVDeployment {

CCoreDeploymentOptions CCoreDeploymentOptions::Builder::Build() {
    if (m_built) KV_THROW(KVCore::CInvalidOperationException, L"Reinstantiate to rebuild");
    // One build spends the fields: the text is moved away below, so a second build could come out
    // without its additionalMsiOptions.
    m_built = true;
    // The flags are copied, the text moved out.
    return CCoreDeploymentOptions(std::move(m_fields));
}

namespace {

void ApplyOption(CCoreDeploymentOptions::Builder& builder, const std::wstring& name, const std::wstring& value) {
    using Builder = CCoreDeploymentOptions::Builder;
    // Names are compared exactly, case included, and the member pointer picks the setter, so a new
    // flag needs a row here. A name that matches no row and is not "additionalMsiOptions" is
    // dropped silently.
    static const struct {
        const wchar_t* name;
        void (Builder::*set)(bool);
    } flags[] = {
        {L"backupFilesFlag", &Builder::SetBackupFilesFlag},
        {L"removeTempFilesFlag", &Builder::SetRemoveTempFilesFlag},
        {L"quietModeFlag", &Builder::SetQuietModeFlag},
        {L"shutdownExchangeFlag", &Builder::SetShutdownExchangeFlag},
        {L"shutdownSqlFlag", &Builder::SetShutdownSqlFlag},
        {L"shutdownIISFlag", &Builder::SetShutdownIISFlag},
        {L"uninstallModeFlag", &Builder::SetUninstallModeFlag},
        {L"patchAllSqlInstancesFlag", &Builder::SetPatchAllSqlInstancesFlag},
    };
    for (const auto& flag : flags) {
        if (name == flag.name) {
            (builder.*flag.set)(OptionText::ToBool(value));
            return;
        }
    }
    if (name == L"additionalMsiOptions") builder.SetAdditionalMsiOptions(value);
}

}  // namespace

CCoreDeploymentOptions CCoreDeploymentOptions::DeSerialize(const std::vector<std::uint8_t>& bytes) {
    return DeSerialize(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

CCoreDeploymentOptions CCoreDeploymentOptions::DeSerialize(const void* bytes, std::uint32_t length) {
    KVCore::IO::CReadOnlyRefMemoryStream stream(bytes, length);
    KVXml::CXmlReader reader(stream);
    // Nothing has been read explicitly yet: this relies on the reader standing on the first
    // element once constructed.
    if (reader.GetState() != KVXml::XmlNodeType_Element) {
        KV_THROW(KVCore::CInvalidOperationException, L"Could not find root element in the core deployment options part");
    }
    const std::wstring root = reader.GetLocalName();
    if (root != L"coreDeploymentOptions") {
        KV_THROW(KVCore::CInvalidOperationException,
                 KVCore::CString::Format(L"Unexpected root element '%s' in the core deployment options part", root));
    }
    // Only the element this call stops at is looked at; a different one there throws instead of
    // being skipped.
    if (!reader.ReadToDescendant() || reader.GetLocalName() != L"simpleCoreOptions") {
        KV_THROW(KVCore::CInvalidOperationException,
                 L"Could not find 'simpleCoreOptions' child element in the core deployment options part");
    }
    Builder builder;
    for (const KVXml::CXmlAttribute& attribute : reader.GetAttributes()) {
        ApplyOption(builder, attribute.GetName(), attribute.GetValue());
    }
    return builder.Build();
}

}  // namespace KVDeployment
