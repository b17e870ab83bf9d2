#pragma once
// How the reboot tool carried in a package reboots the machine once, before or after the
// deployment: countdown, extensions, cancelling, forcing, what follows the reboot and the
// dialog title. Read from the "params" element of "preDeploymentVorlenta" and
// "postDeploymentVorlenta" in the non-core deployment options.
#include <cstdint>
#include <string>

#include "NativeFramework/KVCore/KVCore/DateTime.h"
#include "NativeFramework/KVCore/KVCore/TimeSpan.h"

namespace KVXml {
class CXmlReader;
}

namespace KVDeployment {

class VorlentaTimeouts {
public:
    class Builder;

    // The defaults of a builder that is not inhibited.
    VorlentaTimeouts() = default;

    bool GetExtendTimeToRebootAllowedFlag() const { return m_extendTimeToRebootAllowed; }
    bool GetCanCancelTimeoutFlag() const { return m_canCancelTimeout; }
    bool GetCanCancelRebootFlag() const { return m_canCancelReboot; }
    bool GetRebootInhibitedUntilUserLogsOutFlag() const { return m_rebootInhibitedUntilUserLogsOut; }
    KVCore::CTimeSpan GetInitialRebootCountdown() const { return m_initialRebootCountdown; }
    KVCore::CTimeSpan GetExtendRebootIncrement() const { return m_extendRebootIncrement; }
    // Throws CInvalidOperationException when a forced reboot date was given instead.
    KVCore::CTimeSpan GetForceRebootAfterTimeSpan() const;
    // Throws CInvalidOperationException when a forced reboot time span was given instead.
    KVCore::CDateTime GetForceRebootDateTime() const;
    bool IsForceRebootAfterTimeSpanSpecified() const { return m_forceRebootAfterTimeSpanSpecified; }
    bool IsForceRebootOnDateTimeSpecified() const { return m_forceRebootOnDateTimeSpecified; }

private:
    bool m_extendTimeToRebootAllowed = true;
    bool m_canCancelTimeout = false;
    bool m_canCancelReboot = false;
    bool m_rebootInhibitedUntilUserLogsOut = false;
    KVCore::CTimeSpan m_initialRebootCountdown = KVCore::CTimeSpan::FromMinutes(2);
    KVCore::CTimeSpan m_extendRebootIncrement = KVCore::CTimeSpan::FromMinutes(1);
    KVCore::CTimeSpan m_forceRebootAfterTimeSpan = KVCore::CTimeSpan::FromMinutes(10);
    KVCore::CDateTime m_forceRebootDateTime;
    bool m_forceRebootAfterTimeSpanSpecified = false;
    bool m_forceRebootOnDateTimeSpecified = false;
};

class VorlentaTimeouts::Builder {
public:
    // An inhibited builder starts from "nothing switched on" and refuses every setter that
    // would switch a time-out on.
    explicit Builder(bool rebootInhibitedUntilUserLogsOut);

    // True on an inhibited builder throws; false also clears the forced-reboot-after span.
    Builder& SetExtendTimeToRebootAllowedFlag(bool allowed);
    Builder& SetCanCancelTimeoutFlag(bool canCancel);
    Builder& SetCanCancelRebootFlag(bool canCancel);
    Builder& SetInitialRebootCountdownMinutes(std::uint32_t minutes);
    // Checked against the extend flag as it stands now, so attribute order matters.
    Builder& SetExtendRebootIncrementMinutes(std::uint32_t minutes);
    Builder& SetForceRebootAfterTimeSpan(std::uint32_t minutes);
    // A date with a time zone is refused: the tool reads it as the machine's local time.
    Builder& SetForceRebootAtDateTime(const KVCore::CDateTime& rebootDateTime);

    // Once only: "Re-instantiate to rebuild".
    VorlentaTimeouts Build();

private:
    void ThrowIfInhibited() const;

    VorlentaTimeouts m_timeouts;
    bool m_built = false;
};

class VorlentaOptions {
public:
    class Builder;

    VorlentaOptions() = default;
    VorlentaOptions(VorlentaOptions&&) = default;
    VorlentaOptions& operator=(VorlentaOptions&&) = default;
    VorlentaOptions(const VorlentaOptions&) = default;
    VorlentaOptions& operator=(const VorlentaOptions&) = default;

    const VorlentaTimeouts& GetTimeouts() const { return m_timeouts; }
    std::uint8_t GetPostRebootPowerOption() const { return m_postRebootPowerOption; }
    const std::wstring& GetRebootInitiatedBy() const { return m_rebootInitiatedBy; }
    KVCore::CTimeSpan GetRebootWarningTime() const { return m_rebootWarningTime; }
    std::uint8_t GetRebootRequestor() const { return m_rebootRequestor; }
    const std::wstring& GetDialogTitleText() const { return m_dialogTitleText; }

private:
    VorlentaTimeouts m_timeouts;
    std::uint8_t m_postRebootPowerOption = 0;
    std::wstring m_rebootInitiatedBy;
    KVCore::CTimeSpan m_rebootWarningTime = KVCore::CTimeSpan::FromMinutes(1);
    std::uint8_t m_rebootRequestor = 0;
    std::wstring m_dialogTitleText;
};

class VorlentaOptions::Builder {
public:
    Builder() = default;
    Builder& SetTimeouts(VorlentaTimeouts timeouts);
    Builder& SetPostRebootPowerOption(std::uint8_t option);
    Builder& SetRebootInitiatedBy(std::wstring text);
    Builder& SetRebootWarningTime(KVCore::CTimeSpan warningTime);
    Builder& SetRebootRequestor(std::uint8_t requestor);
    Builder& SetDialogTitleText(std::wstring text);
    // Once only: "Re-instantiate to rebuild".
    VorlentaOptions Build();

private:
    VorlentaOptions m_options;
    bool m_built = false;
};

// Reads the wrapper element the reader stands on ("preDeploymentVorlenta" or
// "postDeploymentVorlenta") up to its end. True when it held a "params" element; the options
// are then those of the last one. Without "params" the out record is left as it was.
bool ParseVorlentaParams(KVXml::CXmlReader& reader, const std::wstring& wrapperName, VorlentaOptions& options);

}  // namespace KVDeployment
