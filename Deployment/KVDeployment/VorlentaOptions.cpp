/*
 * Builds the reboot options of a package from the attributes of a "params" element.
 * ParseVorlentaParams walks the wrapper element and calls ReadParams for each "params" it meets;
 * that feeds the attributes, in the order the reader lists them, to one builder for the time-outs
 * and one for the remaining options. The time-out setters check each value against what was set
 * before, so contradictory attributes end in an exception rather than in a record. The finished
 * time-outs are put into the options last.
 */
#include "Deployment/KVDeployment/VorlentaOptions.h"

#include "Deployment/KVDeployment/OptionText.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"

namespace KVDeployment {

namespace {

constexpr const wchar_t* kInhibitedMessage =
    L"Reboot timeout options not allowed because reboot inhibited until user logs out";
constexpr const wchar_t* kRebuildMessage = L"Re-instantiate to rebuild";

// Minutes and seconds from the package are unsigned 32-bit; as ticks they always fit 64 bits.
KVCore::CTimeSpan Minutes(std::uint32_t minutes) {
    // Widened before the multiplication, so the product is formed in 64 bits.
    return KVCore::CTimeSpan(static_cast<std::int64_t>(minutes) * KVCore::CTimeSpan::TicksPerMinute);
}

KVCore::CTimeSpan Seconds(std::uint32_t seconds) {
    return KVCore::CTimeSpan(static_cast<std::int64_t>(seconds) * KVCore::CTimeSpan::TicksPerSecond);
}

}  // namespace

VorlentaTimeouts::Builder::Builder(bool rebootInhibitedUntilUserLogsOut) {
    m_timeouts.m_rebootInhibitedUntilUserLogsOut = rebootInhibitedUntilUserLogsOut;
    // Replaces the defaults of 2, 1 and 10 minutes and the extend flag, which starts as true. The
    // two cancel flags are false by default and need no change.
    if (rebootInhibitedUntilUserLogsOut) {
        m_timeouts.m_extendTimeToRebootAllowed = false;
        m_timeouts.m_initialRebootCountdown = KVCore::CTimeSpan();
        m_timeouts.m_extendRebootIncrement = KVCore::CTimeSpan();
        m_timeouts.m_forceRebootAfterTimeSpan = KVCore::CTimeSpan();
    }
}

// The flag setters call this only for true, the setters that take minutes or a date whatever the
// value. On an inhibited builder canCancelReboot="false" therefore passes, while
// initialMinutesToReboot="0" throws.
void VorlentaTimeouts::Builder::ThrowIfInhibited() const {
    if (m_timeouts.m_rebootInhibitedUntilUserLogsOut) KV_THROW(KVCore::CInvalidOperationException, kInhibitedMessage);
}

VorlentaTimeouts::Builder& VorlentaTimeouts::Builder::SetExtendTimeToRebootAllowedFlag(bool allowed) {
    if (allowed) ThrowIfInhibited();
    m_timeouts.m_extendTimeToRebootAllowed = allowed;
    // Clears the 10-minute default as well as a span set earlier. A span set after this call is
    // kept, since SetForceRebootAfterTimeSpan does not look at the extend flag.
    if (!allowed) m_timeouts.m_forceRebootAfterTimeSpan = KVCore::CTimeSpan();
    return *this;
}

VorlentaTimeouts::Builder& VorlentaTimeouts::Builder::SetCanCancelTimeoutFlag(bool canCancel) {
    if (canCancel) ThrowIfInhibited();
    m_timeouts.m_canCancelTimeout = canCancel;
    return *this;
}

VorlentaTimeouts::Builder& VorlentaTimeouts::Builder::SetCanCancelRebootFlag(bool canCancel) {
    if (canCancel) ThrowIfInhibited();
    m_timeouts.m_canCancelReboot = canCancel;
    return *this;
}

VorlentaTimeouts::Builder& VorlentaTimeouts::Builder::SetInitialRebootCountdownMinutes(std::uint32_t minutes) {
    ThrowIfInhibited();
    m_timeouts.m_initialRebootCountdown = Minutes(minutes);
    return *this;
}

VorlentaTimeouts::Builder& VorlentaTimeouts::Builder::SetExtendRebootIncrementMinutes(std::uint32_t minutes) {
    ThrowIfInhibited();
    // With extendTimeToRebootAllowedFlag="false" already applied, an increment of 5 is refused
    // here. If the increment comes first it is accepted, and switching the flag off later leaves
    // it at 5 minutes.
    if (!m_timeouts.m_extendTimeToRebootAllowed) {
        KV_THROW(KVCore::CInvalidOperationException, L"Extend time to reboot not allowed");
    }
    if (minutes == 0) KV_THROW(KVCore::CInvalidOperationException, L"Zero does not extend time to reboot");
    m_timeouts.m_extendRebootIncrement = Minutes(minutes);
    return *this;
}

VorlentaTimeouts::Builder& VorlentaTimeouts::Builder::SetForceRebootAfterTimeSpan(std::uint32_t minutes) {
    ThrowIfInhibited();
    // A forced reboot is given either as a span or as a date. Whichever setter runs first wins and
    // the other one throws; calling the same setter again just replaces its value.
    if (m_timeouts.m_forceRebootOnDateTimeSpecified) {
        KV_THROW(KVCore::CInvalidOperationException,
                 L"The mutually exclusive 'Force reboot on date/time' has been specified");
    }
    m_timeouts.m_forceRebootAfterTimeSpan = Minutes(minutes);
    m_timeouts.m_forceRebootAfterTimeSpanSpecified = true;
    return *this;
}

VorlentaTimeouts::Builder& VorlentaTimeouts::Builder::SetForceRebootAtDateTime(const KVCore::CDateTime& rebootDateTime) {
    // Checked before the inhibited state, so a date with a time zone gives CArgumentException even
    // on an inhibited builder.
    if (rebootDateTime.GetKind() != KVCore::DateTimeKind::Unspecified) {
        KV_THROW(KVCore::CArgumentException, L"rebootDateTime", L"Force reboot must not specify time zone.");
    }
    ThrowIfInhibited();
    if (m_timeouts.m_forceRebootAfterTimeSpanSpecified) {
        KV_THROW(KVCore::CInvalidOperationException,
                 L"The mutually exclusive 'Force reboot after time span' has been specified");
    }
    m_timeouts.m_forceRebootDateTime = rebootDateTime;
    m_timeouts.m_forceRebootOnDateTimeSpecified = true;
    return *this;
}

VorlentaTimeouts VorlentaTimeouts::Builder::Build() {
    // The setters do not look at m_built: they still run after Build, but their changes can no
    // longer be fetched from this builder.
    if (m_built) KV_THROW(KVCore::CInvalidOperationException, kRebuildMessage);
    m_built = true;
    return m_timeouts;
}

KVCore::CTimeSpan VorlentaTimeouts::GetForceRebootAfterTimeSpan() const {
    // Throws only when the other form was given. With neither given, this returns the default of
    // 10 minutes, or the cleared span of an inhibited builder, so callers that need to know ask
    // IsForceRebootAfterTimeSpanSpecified first.
    if (m_forceRebootOnDateTimeSpecified) {
        KV_THROW(KVCore::CInvalidOperationException,
                 L"Calling this method failed because 'Force reboot on date/time' was specified.");
    }
    return m_forceRebootAfterTimeSpan;
}

KVCore::CDateTime VorlentaTimeouts::GetForceRebootDateTime() const {
    if (m_forceRebootAfterTimeSpanSpecified) {
        KV_THROW(KVCore::CInvalidOperationException,
                 L"Calling this method failed because 'Force reboot after minutes' was specified.");
    }
    return m_forceRebootDateTime;
}

VorlentaOptions::Builder& VorlentaOptions::Builder::SetTimeouts(VorlentaTimeouts timeouts) {
    m_options.m_timeouts = timeouts;
    return *this;
}

VorlentaOptions::Builder& VorlentaOptions::Builder::SetPostRebootPowerOption(std::uint8_t option) {
    // Stored without a range check; ReadParams hands the list of accepted numbers to
    // OptionText::ToSmallEnum before it calls this.
    m_options.m_postRebootPowerOption = option;
    return *this;
}

VorlentaOptions::Builder& VorlentaOptions::Builder::SetRebootInitiatedBy(std::wstring text) {
    m_options.m_rebootInitiatedBy = std::move(text);
    return *this;
}

VorlentaOptions::Builder& VorlentaOptions::Builder::SetRebootWarningTime(KVCore::CTimeSpan warningTime) {
    m_options.m_rebootWarningTime = warningTime;
    return *this;
}

VorlentaOptions::Builder& VorlentaOptions::Builder::SetRebootRequestor(std::uint8_t requestor) {
    m_options.m_rebootRequestor = requestor;
    return *this;
}

VorlentaOptions::Builder& VorlentaOptions::Builder::SetDialogTitleText(std::wstring text) {
    m_options.m_dialogTitleText = std::move(text);
    return *this;
}

VorlentaOptions VorlentaOptions::Builder::Build() {
    if (m_built) KV_THROW(KVCore::CInvalidOperationException, kRebuildMessage);
    m_built = true;
    return m_options;
}

namespace {

VorlentaOptions ReadParams(KVXml::CXmlReader& reader) {
    // Looked up ahead of the loop because the builder needs it at construction: the setters must
    // already know it, wherever the attribute stands in the element.
    const bool inhibited = OptionText::FindBoolAttribute(reader, L"rebootInhibitedUntilUserLogsOutFlag").value_or(false);
    VorlentaTimeouts::Builder timeouts(inhibited);
    VorlentaOptions::Builder options;
    for (const KVXml::CXmlAttribute& attribute : reader.GetAttributes()) {
        const std::wstring& name = attribute.GetName();
        const std::wstring& value = attribute.GetValue();
        // A name that matches no branch is skipped without an error. That includes
        // rebootInhibitedUntilUserLogsOutFlag, which has been used above.
        if (name == L"postRebootPowerOption") {
            options.SetPostRebootPowerOption(OptionText::ToSmallEnum(value, {0, 1, 2, 3, 4, 5, 6, 7}));
        } else if (name == L"rebootInitiatedBy") {
            options.SetRebootInitiatedBy(value);
        } else if (name == L"rebootWarningTimeSecs") {
            options.SetRebootWarningTime(Seconds(OptionText::ToUInt32(value)));
        } else if (name == L"rebootRequestor") {
            options.SetRebootRequestor(OptionText::ToSmallEnum(value, {0, 1, 2, 4}));
        } else if (name == L"dialogTitleText") {
            options.SetDialogTitleText(value);
        } else if (name == L"extendTimeToRebootAllowedFlag") {
            timeouts.SetExtendTimeToRebootAllowedFlag(OptionText::ToBool(value));
        } else if (name == L"canCancelTimeout") {
            timeouts.SetCanCancelTimeoutFlag(OptionText::ToBool(value));
        } else if (name == L"canCancelReboot") {
            timeouts.SetCanCancelRebootFlag(OptionText::ToBool(value));
        } else if (name == L"initialMinutesToReboot") {
            timeouts.SetInitialRebootCountdownMinutes(OptionText::ToUInt32(value));
        } else if (name == L"extendRebootIncrementMin") {
            timeouts.SetExtendRebootIncrementMinutes(OptionText::ToUInt32(value));
        } else if (name == L"forceRebootAfterTimeSpan") {
            timeouts.SetForceRebootAfterTimeSpan(OptionText::ToUInt32(value));
        } else if (name == L"forceRebootOnDateTime") {
            timeouts.SetForceRebootAtDateTime(OptionText::ToRoundTripDateTime(value));
        }
    }
    // Has to follow the loop, since Build hands out a copy and later attributes would not reach
    // it.
    options.SetTimeouts(timeouts.Build());
    return options.Build();
}

}  // namespace

bool ParseVorlentaParams(KVXml::CXmlReader& reader, const std::wstring& wrapperName, VorlentaOptions& options) {
    bool found = false;
    // Starts with the node the reader already stands on, before the first Read, so that a wrapper
    // written as an empty element is noticed. The end of the document stops the loop too.
    for (std::int32_t type = reader.GetNodeType(); type != KVXml::XmlNodeType_None; type = reader.Read()) {
        const bool element = type == KVXml::XmlNodeType_Element;
        // An empty element has no end tag of its own to wait for, so <preDeploymentVorlenta/>
        // stops here at once and gives false. Otherwise the reader is left on the wrapper's end
        // tag.
        if ((type == KVXml::XmlNodeType_EndElement || (element && reader.IsEmptyElement())) &&
            reader.GetLocalName() == wrapperName) {
            break;
        }
        if (element && reader.GetLocalName() == L"params") {
            // Assigned only after ReadParams has returned: if an attribute is refused, the
            // exception leaves the caller's record as it was before this element.
            options = ReadParams(reader);
            found = true;
        }
    }
    return found;
}

}  // namespace KVDeployment
