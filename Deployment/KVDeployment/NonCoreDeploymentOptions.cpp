/*
 * Holds the secondary settings of a deployment and reads them from an XML part. DeSerialize feeds
 * a Builder in two stages: first the attributes of `simpleNonCoreOptions`, through
 * ApplySimpleOption, then the elements that follow, through ApplyCompositeElement. The second
 * stage relies on the first being finished, as it compares a reboot setting made there. Build
 * checks that the two online settings come together and hands the Fields over as constant data,
 * which the getters then only read. The getters of the vorlenta parameters and of the dialog texts
 * throw when their group was not given.
 */
#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"

#include "Deployment/KVDeployment/OptionText.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVCore/Uri.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"

namespace KVDeployment {

// All the values in one place, filled by the Builder and constant once built. The initial values
// are what a setting keeps when the part does not mention it, so changing one changes the meaning
// of packages that leave it out.
struct CNonCoreDeploymentOptions::Fields {
    std::vector<CEncryptedCredentials> credentials;
    std::vector<CCustomAction> customActions;
    std::wstring offlineStatusHandlerPath;
    std::wstring onlineStatusHandlerPath;
    std::wstring onlineTrackingServiceUri;
    std::uint8_t postDeployRebootOption = NonCoreDefaults::RebootOption;
    std::uint8_t postDeployScheduleRebootOption = NonCoreDefaults::ScheduleOption;
    KVCore::CDateTime postDeployRebootDateTime;
    KVCore::CTimeSpan postDeployRebootTod;
    VorlentaOptions postDeploymentVorlenta;
    // Kept apart from the options, since a request may carry options equal to the defaults; the
    // getter of the parameters depends on it.
    bool postDeploymentVorlentaRequested = false;
    VorlentaOptions preDeploymentVorlenta;
    bool preDeploymentVorlentaRequested = false;
    std::uint8_t postDeployExternalRebootOption = NonCoreDefaults::ExternalRebootOption;
    std::int64_t vendorPatchFileAgeBeforeDelete = NonCoreDefaults::VendorPatchFileAgeBeforeDelete;
    bool remoteDialogRequested = false;
    // Set by either text; while false, both text getters throw.
    bool remoteDialogInfoSpecified = false;
    std::wstring remoteDialogTitleText;
    std::wstring remoteDialogCaptionText;
    std::wstring taskFolderPath = NonCoreDefaults::TaskFolderPath;
    DistributionServerMap distributionServers;
    std::int64_t downloadStartDelay = NonCoreDefaults::DownloadStartDelay;
    std::vector<CDistributionClientBinding> distributionClientBindings;
    std::wstring defaultDistributionServerName;
    bool downloadFromVendor = true;
    std::uint8_t downloadFailedRetryOption = NonCoreDefaults::DownloadFailedRetryOption;
    std::optional<CCryptoSettings> cryptoSettings;
    std::wstring deploymentToolFolderPath;
    bool useDeploymentToolForPostDeployRelaunch = false;
};

using Builder = CNonCoreDeploymentOptions::Builder;

Builder::Builder() : m_fields(std::make_shared<Fields>()) {}

void Builder::SetCredentials(std::vector<CEncryptedCredentials> credentials) { m_fields->credentials = std::move(credentials); }
void Builder::SetCustomActions(std::vector<CCustomAction> actions) { m_fields->customActions = std::move(actions); }
void Builder::SetOfflineStatusHandlerPath(std::wstring path) { m_fields->offlineStatusHandlerPath = std::move(path); }

void Builder::SetOnlineStatusHandlerPath(std::wstring path) {
    m_fields->onlineStatusHandlerPath = std::move(path);
    // Remembers that the setter was called, not what it got: an empty path also counts as set when
    // Build compares the pair.
    m_onlineStatusHandlerSet = true;
}

void Builder::SetOnlineTrackingServiceUri(const std::wstring& uri) {
    std::wstring canonical = KVCore::CUri(uri).ToString();
    // Both spellings are tested, as a character of this set may stand in one and not in the other.
    // What is kept is the form CUri gives, not the text as written.
    if (uri.find_first_of(L"|\r\n") != std::wstring::npos || canonical.find_first_of(L"|\r\n") != std::wstring::npos) {
        KV_THROW(KVCore::CArgumentException, L"onlineTrackingServiceUri",
                 L"The tracking service URI must not hold '|', carriage return or line feed");
    }
    m_fields->onlineTrackingServiceUri = std::move(canonical);
    m_onlineTrackingServiceSet = true;
}

void Builder::SetPostDeployRebootOption(std::uint8_t option) { m_fields->postDeployRebootOption = option; }
void Builder::SetPostDeployScheduleRebootOption(std::uint8_t option) { m_fields->postDeployScheduleRebootOption = option; }

void Builder::SetPostDeployRebootTod(KVCore::CTimeSpan tod) {
    // One day less one second, 86,399 seconds or 23:59:59. That value is still allowed; 23:59:59.5
    // is refused.
    const KVCore::CTimeSpan lastSecond(KVCore::CTimeSpan::TicksPerDay - KVCore::CTimeSpan::TicksPerSecond);
    if (tod < KVCore::CTimeSpan() || tod > lastSecond) {
        KV_THROW(KVCore::CArgumentException, L"tod", L"Range exceeded: 0 <= tod <= 23:59:59");
    }
    m_fields->postDeployRebootTod = tod;
    // A time of day selects schedule option 2 by itself, replacing an earlier choice. Among the
    // three setters that write this option, the last call wins.
    m_fields->postDeployScheduleRebootOption = 2;
}

void Builder::SetPostDeployRebootDateTime(const KVCore::CDateTime& dt, const std::wstring& text) {
    // Only a time without a zone is accepted. `text` is used for nothing but the exception.
    if (dt.GetKind() != KVCore::DateTimeKind::Unspecified) {
        KV_THROW(KVCore::CArgumentOutOfRangeException, L"dt", text, L"Reboot time must not specify time zone.");
    }
    m_fields->postDeployRebootDateTime = dt;
    // A full date selects option 3, also over a time of day set before; that time stays stored but
    // is no longer the selected one.
    m_fields->postDeployScheduleRebootOption = 3;
}

void Builder::SetPostDeploymentVorlentaOptions(VorlentaOptions options) {
    m_fields->postDeploymentVorlenta = std::move(options);
    m_fields->postDeploymentVorlentaRequested = true;
}

void Builder::SetPreDeploymentVorlentaOptions(VorlentaOptions options) {
    m_fields->preDeploymentVorlenta = std::move(options);
    m_fields->preDeploymentVorlentaRequested = true;
}

void Builder::SetPostDeployExternalRebootOption(std::uint8_t option) { m_fields->postDeployExternalRebootOption = option; }
// Lets ApplyCompositeElement compare this option with a vorlenta request before anything is built.
std::uint8_t Builder::GetPostDeployExternalRebootOption() const { return m_fields->postDeployExternalRebootOption; }
void Builder::SetVendorPatchFileAgeBeforeDelete(std::int64_t ticks) { m_fields->vendorPatchFileAgeBeforeDelete = ticks; }
void Builder::SetRemoteDialogRequested(bool requested) { m_fields->remoteDialogRequested = requested; }

void Builder::SetRemoteDialogTitleText(std::wstring text) {
    m_fields->remoteDialogTitleText = std::move(text);
    // One text is enough to mark the information as given; the other then reads as empty instead
    // of throwing.
    m_fields->remoteDialogInfoSpecified = true;
}

void Builder::SetRemoteDialogCaptionText(std::wstring text) {
    m_fields->remoteDialogCaptionText = std::move(text);
    m_fields->remoteDialogInfoSpecified = true;
}

void Builder::SetTaskFolderPath(std::wstring path) { m_fields->taskFolderPath = std::move(path); }
void Builder::SetDistributionServers(DistributionServerMap servers) { m_fields->distributionServers = std::move(servers); }
void Builder::SetDownloadStartDelay(std::int64_t ticks) { m_fields->downloadStartDelay = ticks; }

void Builder::SetDistributionClientBindings(std::vector<CDistributionClientBinding> bindings) {
    m_fields->distributionClientBindings = std::move(bindings);
}

void Builder::SetDefaultDistributionServerName(std::wstring name) { m_fields->defaultDistributionServerName = std::move(name); }
void Builder::SetDownloadFromVendor(bool fromVendor) { m_fields->downloadFromVendor = fromVendor; }
void Builder::SetDownloadFailedRetryOption(std::uint8_t option) { m_fields->downloadFailedRetryOption = option; }
void Builder::SetCryptoSettings(CCryptoSettings settings) { m_fields->cryptoSettings = std::move(settings); }
void Builder::SetDeploymentToolFolderPath(std::wstring path) { m_fields->deploymentToolFolderPath = std::move(path); }
void Builder::SetUseDeploymentToolForPostDeployRelaunch(bool use) { m_fields->useDeploymentToolForPostDeployRelaunch = use; }

CNonCoreDeploymentOptions Builder::Build() {
    // A Builder gives one result only; a second call throws even if setters were used in between.
    if (m_built) KV_THROW(KVCore::CInvalidOperationException, L"Re-instantiate to rebuild");
    // Passes with both or neither set. A handler path without a service URI, or the reverse,
    // throws.
    if (m_onlineStatusHandlerSet != m_onlineTrackingServiceSet) {
        KV_THROW(KVCore::CInvalidOperationException,
                 L"Online status handler and online tracking service must be set or not set together");
    }
    // Marked only after the checks, so a Builder refused for an incomplete pair can be completed
    // and built.
    m_built = true;
    std::shared_ptr<const Fields> fields = std::move(m_fields);
    // The move leaves the pointer null. A fresh Fields keeps later setter calls from writing
    // through null, and the options already built stay untouched.
    m_fields = std::make_shared<Fields>();
    return CNonCoreDeploymentOptions(std::move(fields));
}

namespace {

// The values accepted for the three options read through ToSmallEnum.
constexpr std::initializer_list<std::uint8_t> kFourOptions = {0, 1, 2, 3};

// Maps one attribute to its setter. Unknown names fall through without an error, and so does
// `remoteDialogTextSpecifiedFlag`, which DeSerialize reads beforehand and passes as
// `dialogTextSpecified`. Where two attributes write the same field, such as the two names for the
// reboot option, the one applied later wins.
void ApplySimpleOption(Builder& builder, const std::wstring& name, const std::wstring& value, bool dialogTextSpecified) {
    if (name == L"offlineStatusHandlerPath") {
        builder.SetOfflineStatusHandlerPath(value);
    } else if (name == L"onlineStatusHandlerPath") {
        builder.SetOnlineStatusHandlerPath(value);
    } else if (name == L"onlineTrackingServiceUri") {
        builder.SetOnlineTrackingServiceUri(value);
    } else if (name == L"postDeployVorlentaOption" || name == L"postDeployRebootOption") {
        builder.SetPostDeployRebootOption(OptionText::ToSmallEnum(value, kFourOptions));
    } else if (name == L"postDeployScheduleRebootOption") {
        // Only "1" is applied. Options 2 and 3 come from the attributes with the time or the date,
        // and any other text here is passed over, so "3" without a date leaves the option as it
        // was.
        if (value == L"1") builder.SetPostDeployScheduleRebootOption(1);
    } else if (name == L"postDeployRebootTod") {
        builder.SetPostDeployRebootTod(KVCore::CTimeSpan::Parse(value));
    } else if (name == L"postDeployRebootDateTime") {
        builder.SetPostDeployRebootDateTime(OptionText::ToRoundTripDateTime(value), value);
    } else if (name == L"postDeployExternalRebootOption") {
        builder.SetPostDeployExternalRebootOption(OptionText::ToSmallEnum(value, kFourOptions));
    } else if (name == L"remoteDialogRequestedFlag") {
        builder.SetRemoteDialogRequested(OptionText::ToBool(value));
    } else if (name == L"remoteDialogTitleText") {
        // Without the flag the text is dropped, as setting it would mark the dialog information as
        // given, even for an empty attribute.
        if (dialogTextSpecified) builder.SetRemoteDialogTitleText(value);
    } else if (name == L"remoteDialogCaptionText") {
        if (dialogTextSpecified) builder.SetRemoteDialogCaptionText(value);
    } else if (name == L"taskFolderPath") {
        builder.SetTaskFolderPath(value);
    } else if (name == L"defaultDistributionServerName") {
        builder.SetDefaultDistributionServerName(value);
    } else if (name == L"downloadFromVendorFlag") {
        builder.SetDownloadFromVendor(OptionText::ToBool(value));
    } else if (name == L"downloadStartDelayIntervalTicks") {
        builder.SetDownloadStartDelay(OptionText::ToInt64(value));
    } else if (name == L"downloadFailedRetryOption") {
        builder.SetDownloadFailedRetryOption(OptionText::ToSmallEnum(value, kFourOptions));
    } else if (name == L"vendorPatchFileAgeBeforeDelete") {
        builder.SetVendorPatchFileAgeBeforeDelete(OptionText::ToInt64(value));
    } else if (name == L"deploymentToolFolderPath") {
        builder.SetDeploymentToolFolderPath(value);
    } else if (name == L"UseDeploymentToolForPostDeployRelaunchFlag") {
        if (OptionText::ToBool(value)) builder.SetUseDeploymentToolForPostDeployRelaunch(true);
    }
}

void ApplyCompositeElement(Builder& builder, KVXml::CXmlReader& reader) {
    // The parse functions take over the reader while it stands on the start tag of their element.
    // A repeated element replaces the earlier value rather than adding to it, and unknown names
    // are ignored.
    const std::wstring name = reader.GetLocalName();
    if (name == L"credentials") {
        builder.SetCredentials(ParseCredentials(reader));
    } else if (name == L"customActions") {
        builder.SetCustomActions(ParseCustomActions(reader));
    } else if (name == L"distributionServers") {
        builder.SetDistributionServers(ParseDistributionServers(reader));
    } else if (name == L"distributionClientBindings") {
        builder.SetDistributionClientBindings(ParseDistributionClientBindings(reader));
    } else if (name == L"cryptoSetting") {
        builder.SetCryptoSettings(ParseCryptoSettings(reader));
    } else if (name == L"postDeploymentVorlenta") {
        VorlentaOptions options;
        // On false neither the conflict check nor the setter is reached, so the request stays
        // unset.
        if (ParseVorlentaParams(reader, name, options)) {
            // All attributes have been applied by now, so the external option is final here. Any
            // value other than its default conflicts; the pre-deployment branch has no such rule.
            if (builder.GetPostDeployExternalRebootOption() != NonCoreDefaults::ExternalRebootOption) {
                KV_THROW(KVCore::CInvalidOperationException, L"External and vorlenta reboot are mutually exclusive");
            }
            builder.SetPostDeploymentVorlentaOptions(std::move(options));
        }
    } else if (name == L"preDeploymentVorlenta") {
        VorlentaOptions options;
        if (ParseVorlentaParams(reader, name, options)) builder.SetPreDeploymentVorlentaOptions(std::move(options));
    }
}

// The node after the start of "simpleNonCoreOptions", passing over the white space and
// comments that pretty-printed packages carry between the two elements.
std::int32_t ReadPastLayout(KVXml::CXmlReader& reader) {
    for (;;) {
        const std::int32_t type = reader.Read();
        // The end of the document also comes out of here, as XmlNodeType_None, and is refused by
        // the caller's test for an element.
        if (type != KVXml::XmlNodeType_Whitespace && type != KVXml::XmlNodeType_Comment) return type;
    }
}

}  // namespace

CNonCoreDeploymentOptions CNonCoreDeploymentOptions::DeSerialize(const std::vector<std::uint8_t>& bytes) {
    return DeSerialize(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

CNonCoreDeploymentOptions CNonCoreDeploymentOptions::DeSerialize(const void* bytes, std::uint32_t length) {
    KVCore::IO::CReadOnlyRefMemoryStream stream(bytes, length);
    KVXml::CXmlReader reader(stream);
    if (reader.GetState() != KVXml::XmlNodeType_Element) {
        KV_THROW(KVCore::CInvalidOperationException, L"Could not find root element in the nonCore deployment options part");
    }
    const std::wstring root = reader.GetLocalName();
    if (root != L"nonCoreDeploymentOptions") {
        KV_THROW(KVCore::CInvalidOperationException,
                 KVCore::CString::Format(L"Unexpected root element '%s' in the nonCore deployment options part", root));
    }
    // The first element below the root must be this one; its attributes carry the simple options.
    if (!reader.ReadToDescendant() || reader.GetLocalName() != L"simpleNonCoreOptions") {
        KV_THROW(KVCore::CInvalidOperationException,
                 L"Could not find 'simpleNonCoreOptions' child element in the nonCore deployment options part");
    }
    // Read before the loop, as the flag may stand after the texts it governs. Absent counts as
    // false, and both texts are then dropped.
    const bool dialogTextSpecified = OptionText::FindBoolAttribute(reader, L"remoteDialogTextSpecifiedFlag").value_or(false);
    Builder builder;
    for (const KVXml::CXmlAttribute& attribute : reader.GetAttributes()) {
        ApplySimpleOption(builder, attribute.GetName(), attribute.GetValue(), dialogTextSpecified);
    }
    // The next node that is not layout must be the composite element. An end tag at this place is
    // refused too: `simpleNonCoreOptions` written as a start and end pair with nothing between
    // does not pass.
    if (ReadPastLayout(reader) != KVXml::XmlNodeType_Element || reader.GetLocalName() != L"compositeNonCoreOptions") {
        KV_THROW(KVCore::CInvalidOperationException,
                 L"Could not find 'compositeNonCoreOptions' element after 'simpleNonCoreOptions' in the nonCore "
                 L"deployment options part");
    }
    // Runs until the end of the document; nodes other than elements are passed over here.
    for (std::int32_t type = reader.Read(); type != KVXml::XmlNodeType_None; type = reader.Read()) {
        if (type == KVXml::XmlNodeType_Element) ApplyCompositeElement(builder, reader);
    }
    // The pairing of online handler and service is checked only here, when all attributes are in.
    return builder.Build();
}

// Getters that return references point into the shared Fields, so such a reference must not
// outlive the last object that holds them.
const std::vector<CEncryptedCredentials>& CNonCoreDeploymentOptions::GetCredentials() const { return m_fields->credentials; }
const std::vector<CCustomAction>& CNonCoreDeploymentOptions::GetCustomActions() const { return m_fields->customActions; }
const std::wstring& CNonCoreDeploymentOptions::GetOfflineStatusHandlerPath() const { return m_fields->offlineStatusHandlerPath; }
const std::wstring& CNonCoreDeploymentOptions::GetOnlineStatusHandlerPath() const { return m_fields->onlineStatusHandlerPath; }
const std::wstring& CNonCoreDeploymentOptions::GetOnlineTrackingServiceUri() const { return m_fields->onlineTrackingServiceUri; }
std::uint8_t CNonCoreDeploymentOptions::GetPostDeployRebootOption() const { return m_fields->postDeployRebootOption; }
// Option 2 goes with GetPostDeployRebootTod and 3 with GetPostDeployRebootDateTime; under another
// option those two may hold only their initial value.
std::uint8_t CNonCoreDeploymentOptions::GetPostDeployScheduleRebootOption() const { return m_fields->postDeployScheduleRebootOption; }
KVCore::CDateTime CNonCoreDeploymentOptions::GetPostDeployRebootDateTime() const { return m_fields->postDeployRebootDateTime; }
KVCore::CTimeSpan CNonCoreDeploymentOptions::GetPostDeployRebootTod() const { return m_fields->postDeployRebootTod; }
bool CNonCoreDeploymentOptions::IsPostDeploymentVorlentaRequested() const { return m_fields->postDeploymentVorlentaRequested; }
bool CNonCoreDeploymentOptions::IsPreDeploymentVorlentaRequested() const { return m_fields->preDeploymentVorlentaRequested; }

// Ask IsPostDeploymentVorlentaRequested first: without a request this throws rather than giving
// default options that look like a real choice.
const VorlentaOptions& CNonCoreDeploymentOptions::GetPostDeploymentVorlentaParams() const {
    if (!m_fields->postDeploymentVorlentaRequested) {
        KV_THROW(KVCore::CInvalidOperationException, L"Post-deployment reboot is not requested");
    }
    return m_fields->postDeploymentVorlenta;
}

// The same rule for the pre-deployment request, which has its own flag: one can be requested
// without the other.
const VorlentaOptions& CNonCoreDeploymentOptions::GetPreDeploymentVorlentaParams() const {
    if (!m_fields->preDeploymentVorlentaRequested) {
        KV_THROW(KVCore::CInvalidOperationException, L"Pre-deployment reboot is not requested");
    }
    return m_fields->preDeploymentVorlenta;
}

std::uint8_t CNonCoreDeploymentOptions::GetPostDeployExternalRebootOption() const { return m_fields->postDeployExternalRebootOption; }
std::int64_t CNonCoreDeploymentOptions::GetVendorPatchFileAgeBeforeDelete() const { return m_fields->vendorPatchFileAgeBeforeDelete; }
bool CNonCoreDeploymentOptions::GetRemoteDialogRequested() const { return m_fields->remoteDialogRequested; }
bool CNonCoreDeploymentOptions::IsRemoteDialogInfoSpecified() const { return m_fields->remoteDialogInfoSpecified; }

// Throws when neither title nor caption was set. With only a caption set it returns an empty
// title.
const std::wstring& CNonCoreDeploymentOptions::GetRemoteDialogTitleText() const {
    if (!m_fields->remoteDialogInfoSpecified) KV_THROW(KVCore::CInvalidOperationException, L"Remote dialog info not specified");
    return m_fields->remoteDialogTitleText;
}

const std::wstring& CNonCoreDeploymentOptions::GetRemoteDialogCaptionText() const {
    if (!m_fields->remoteDialogInfoSpecified) KV_THROW(KVCore::CInvalidOperationException, L"Remote dialog info not specified");
    return m_fields->remoteDialogCaptionText;
}

const std::wstring& CNonCoreDeploymentOptions::GetTaskFolderPath() const { return m_fields->taskFolderPath; }
const DistributionServerMap& CNonCoreDeploymentOptions::GetDistributionServers() const { return m_fields->distributionServers; }
std::int64_t CNonCoreDeploymentOptions::GetDownloadStartDelay() const { return m_fields->downloadStartDelay; }

const std::vector<CDistributionClientBinding>& CNonCoreDeploymentOptions::GetDistributionClientBindings() const {
    return m_fields->distributionClientBindings;
}

const std::wstring& CNonCoreDeploymentOptions::GetDefaultDistributionServerName() const {
    return m_fields->defaultDistributionServerName;
}

bool CNonCoreDeploymentOptions::GetDownloadFromVendor() const { return m_fields->downloadFromVendor; }
std::uint8_t CNonCoreDeploymentOptions::GetDownloadFailedRetryOption() const { return m_fields->downloadFailedRetryOption; }
// Has no value when no crypto settings were read, so callers must test it before use.
const std::optional<CCryptoSettings>& CNonCoreDeploymentOptions::GetCryptoSettings() const { return m_fields->cryptoSettings; }
const std::wstring& CNonCoreDeploymentOptions::GetDeploymentToolFolderPath() const { return m_fields->deploymentToolFolderPath; }

bool CNonCoreDeploymentOptions::GetUseDeploymentToolForPostDeployRelaunch() const {
    return m_fields->useDeploymentToolForPostDeployRelaunch;
}

}  // namespace KVDeployment
