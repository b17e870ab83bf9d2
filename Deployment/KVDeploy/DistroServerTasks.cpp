/*
 * Chooses the distribution servers for this host, decrypts their logins, and downloads missing
 * vendor patch files while reporting progress. The host's addresses are matched against client
 * bindings to give an ordered server list, in the form the download step takes. That step builds
 * the set of missing files, waits a random time and starts a downloader, whose callbacks turn
 * download events into machine and patch states. The downloader holds the reporter by reference,
 * so the reporter must outlive it, and it reports nothing until file status ids are set there. The
 * one global state is a replaceable random draw, guarded by a mutex.
 */
#include "Deployment/KVDeploy/DistroServerTasks.h"

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <limits>
#include <mutex>

#include "Deployment/KVDeploy/DeployStatusReporter.h"
#include "Deployment/KVDeploy/DeploymentFileSetBuilder.h"
#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/RandomNumberGenerator.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/Rsa.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/SymmetricAlgorithm.h"
#include "NativeFramework/KVCore/KVCore/TimeSpan.h"
#include "NativeFramework/KVCore/KVNet/Dns.h"
#include "Platform/Windows/System/Clock.h"

namespace KVDeploy {

using KVCore::Diagnostics::TraceEventKind;
using KVDeployment::CDistributionServer;
using KVDeployment::MachineStateTarget;
using KVDeployment::PatchStateTarget;
namespace Cryptography = KVCore::Security::Cryptography;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

namespace {

// Server names and URIs compare as Windows compares them without case: character by
// character, upper-cased.
int CompareNoCase(const std::wstring& left, const std::wstring& right) {
    // The common length is compared first; if it is equal, the shorter text sorts first, so "abc"
    // against "ABCD" gives -1 and against "ABC" gives 0.
    const std::size_t length = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < length; ++i) {
        const wint_t a = std::towupper(left[i]);
        const wint_t b = std::towupper(right[i]);
        if (a != b) return a < b ? -1 : 1;
    }
    return left.size() == right.size() ? 0 : (left.size() < right.size() ? -1 : 1);
}

bool EqualsNoCase(const std::wstring& left, const std::wstring& right) { return CompareNoCase(left, right) == 0; }

// Both ends belong to the range, so a binding whose begin and end are equal still matches that one
// address.
bool InRange(const KVNet::CIPAddress& address, const KVDeployment::CDistributionClientBinding& binding) {
    return !(address < binding.GetRangeBegin()) && address <= binding.GetRangeEnd();
}

// Decrypts one credential field in one final block.
std::vector<std::uint8_t> DecryptField(std::span<const std::uint8_t> key, const std::vector<std::uint8_t>& iv,
                                       const std::vector<std::uint8_t>& encrypted) {
    // Each call makes its own decryptor from the key and IV, so user name and password can share
    // one key while each uses its own IV.
    Cryptography::CAes aes;
    const auto decryptor = aes.CreateDecryptor(key, iv);
    return decryptor->TransformFinalBlock(encrypted.data(), static_cast<std::uint32_t>(encrypted.size()));
}

// UTF-16LE bytes as text (an odd last byte dropped). The text is reserved in full first, so no
// partial copy of it is left behind in freed memory; the caller wipes the bytes and the text.
std::wstring TextOfUtf16(const std::vector<std::uint8_t>& bytes) {
    std::wstring text;
    text.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char32_t unit = static_cast<char32_t>(bytes[i] | (bytes[i + 1] << 8));
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        // A high surrogate is joined with the next unit only if four bytes are left and that unit
        // is a low surrogate; otherwise it is stored alone, as it came. For the units D83D and
        // DE00 the sum is 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (high && i + 3 < bytes.size()) {
            const char32_t next = static_cast<char32_t>(bytes[i + 2] | (bytes[i + 3] << 8));
            if (next >= 0xDC00 && next <= 0xDFFF) {
                text.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00)));
                // Together with the loop's own step this passes over all four bytes of the pair.
                i += 2;
                continue;
            }
        }
        text.push_back(static_cast<wchar_t>(unit));
    }
    return text;
}

// Clears the elements held now, counted by size() and not by capacity(), so it has to run before
// the container is shortened, cleared or moved from.
template <class Container>
void Wipe(Container& container) {
    Cryptography::SecureZero(container.data(), container.size() * sizeof(typename Container::value_type));
}

// Returns an evenly spread value from 0 to maximumTicks, both included. The argument must not be
// negative: -1 would make the range 0 and the remainder below undefined. WaitRandomStartDelay lets
// only positive values through.
std::int64_t DrawFromSystemRandomSource(std::int64_t maximumTicks) {
    Cryptography::CRandomNumberGenerator generator;
    // The addition is done unsigned, so even the largest 64-bit signed maximum gives 2^63 without
    // overflow.
    const std::uint64_t range = static_cast<std::uint64_t>(maximumTicks) + 1;
    // Values below 2^64 mod range would make the low results more likely; draw again.
    const std::uint64_t threshold = (0 - range) % range;
    // For a maximum of 9 the range is 10 and the threshold 6: the values 0 to 5 are drawn again,
    // and the 2^64 - 6 others divide evenly among the results 0 to 9. The threshold is below the
    // range, which is at most 2^63, so less than half of the possible values are rejected.
    for (;;) {
        std::uint64_t value = 0;
        generator.GetBytes(reinterpret_cast<std::uint8_t*>(&value), sizeof(value));
        if (value >= threshold) return static_cast<std::int64_t>(value % range);
    }
}

// Guards g_draw, which SetStartDelayDraw replaces and DrawStartDelay reads.
std::mutex g_drawLock;
// Empty means that the system random source is used.
StartDelayDraw g_draw;

// Copies the function under the lock and calls it after the lock is released, so a draw may itself
// call SetStartDelayDraw without a deadlock. A replacement has to keep its result within 0 to
// maximumTicks itself.
std::int64_t DrawStartDelay(std::int64_t maximumTicks) {
    StartDelayDraw draw;
    {
        std::lock_guard lock(g_drawLock);
        draw = g_draw;
    }
    return draw ? draw(maximumTicks) : DrawFromSystemRandomSource(maximumTicks);
}

void SleepForTimeSpan(std::chrono::milliseconds duration) { Platform::GetClock().SleepFor(duration); }

// A random wait of up to `maximumTicks`, slept in whole minutes, then whole seconds, then the
// milliseconds that remain.
void WaitRandomStartDelay(std::int64_t maximumTicks) {
    // Zero or a negative maximum means no wait, and nothing is drawn.
    if (maximumTicks <= 0) return;
    const std::int64_t ticks = DrawStartDelay(maximumTicks);
    const std::int64_t minutes = ticks / KVCore::CTimeSpan::TicksPerMinute;
    // The operators run from left to right, so the remainder is taken before the division. A draw
    // worth 2 minutes 5.25 seconds gives 2 minutes, 5 seconds and 250 milliseconds; anything below
    // a millisecond is dropped.
    const std::int64_t seconds = ticks % KVCore::CTimeSpan::TicksPerMinute / KVCore::CTimeSpan::TicksPerSecond;
    const std::int64_t milliseconds = ticks % KVCore::CTimeSpan::TicksPerSecond / KVCore::CTimeSpan::TicksPerMillisecond;
    for (std::int64_t i = 0; i < minutes; ++i) SleepForTimeSpan(std::chrono::minutes(1));
    for (std::int64_t i = 0; i < seconds; ++i) SleepForTimeSpan(std::chrono::seconds(1));
    SleepForTimeSpan(std::chrono::milliseconds(milliseconds));
}

}  // namespace

// Returns the function that was set before, so a caller can put it back later; an empty one
// restores the system random source. A wait whose length is already drawn is not affected.
StartDelayDraw SetStartDelayDraw(StartDelayDraw draw) {
    std::lock_guard lock(g_drawLock);
    return std::exchange(g_draw, std::move(draw));
}

// Primaries come first, sorted by URI, then the backups in the order their bindings matched, then
// the default server. With primaries at B, A and b, backups at C and a, and the default at D, the
// result is A, B, C, D.
std::vector<CDistributionServerWithCredentials> CDistroServerTasks::GetDistributionServers(
    const KVDeployment::DistributionServerMap& servers, const KVDeployment::CNonCoreDeploymentOptions& options,
    const std::vector<KVDeployment::CDistributionClientBinding>& bindings, const std::wstring& defaultServerName) {
    const std::vector<KVNet::CIPAddress> ownAddresses = KVNet::CDns::GetHostByName(L"").addresses;
    // These point into the caller's map, so sorting and removing duplicates moves pointers and
    // copies no server.
    std::vector<const CDistributionServer*> primaries;
    std::vector<const CDistributionServer*> backups;
    for (const auto& binding : bindings) {
        for (const auto& address : ownAddresses) {
            if (!InRange(address, binding)) continue;
            // A host with several addresses in one range adds the same server once per address;
            // the steps below remove the repeats.
            primaries.push_back(&servers.at(binding.GetPrimaryDistributionServerName()));
            if (!binding.GetBackupDistributionServerName().empty()) {
                backups.push_back(&servers.at(binding.GetBackupDistributionServerName()));
            }
        }
    }
    // Added even if no binding matched, so a host outside every range still gets this server.
    // Being last, it ranks behind the backups from the bindings.
    if (!defaultServerName.empty()) backups.push_back(&servers.at(defaultServerName));

    // Sorting puts equal URIs side by side, which std::unique needs, as it compares neighbours
    // only. The stable sort means that of several URIs differing only in case, the one matched
    // first is kept.
    std::stable_sort(primaries.begin(), primaries.end(), [](const CDistributionServer* left, const CDistributionServer* right) {
        return CompareNoCase(left->GetUri(), right->GetUri()) < 0;
    });
    primaries.erase(std::unique(primaries.begin(), primaries.end(),
                                [](const CDistributionServer* left, const CDistributionServer* right) {
                                    return EqualsNoCase(left->GetUri(), right->GetUri());
                                }),
                    primaries.end());
    std::vector<const CDistributionServer*> chosen = std::move(primaries);
    // Backups are not sorted. Each is checked against everything chosen so far, so a server that
    // is already a primary, or an earlier backup, is not listed twice.
    for (const CDistributionServer* backup : backups) {
        const bool present = std::any_of(chosen.begin(), chosen.end(), [&](const CDistributionServer* server) {
            return EqualsNoCase(server->GetUri(), backup->GetUri());
        });
        if (!present) chosen.push_back(backup);
    }

    std::vector<CDistributionServerWithCredentials> result;
    if (chosen.empty()) return result;
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning, L"Getting CreateDistributionServerWithCredentials");
    result.reserve(chosen.size());
    for (const CDistributionServer* server : chosen) {
        // An exception while opening a key or decrypting leaves this method too, so the caller
        // gets no partial list.
        result.push_back(CreateDistributionServerWithCredentials(*server, options));
    }
    return result;
}

// Starts from name and URI with an empty login, and returns just that when no credential matches
// or the crypto settings are absent. The downloader's constructor treats an empty UserName as "no
// login".
CDistributionServerWithCredentials CDistroServerTasks::CreateDistributionServerWithCredentials(
    const CDistributionServer& server, const KVDeployment::CNonCoreDeploymentOptions& options) {
    CDistributionServerWithCredentials result{server.GetServerName(), server.GetUri(), {}, {}};
    const auto& credentials = options.GetCredentials();
    // A credential belongs to the server whose name equals its id, ignoring case; the first match
    // wins.
    const auto credential = std::find_if(credentials.begin(), credentials.end(), [&](const auto& candidate) {
        return EqualsNoCase(candidate.GetId(), server.GetServerName());
    });
    if (credential == credentials.end()) return result;
    const auto& crypto = options.GetCryptoSettings();
    if (!crypto) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning,
                 L"Crypto settings not provided, cannot decrypt credentials.");
        return result;
    }
    const Cryptography::CRsa rsa =
        Cryptography::RsaCng::OpenKey(crypto->GetKeyContainerName().c_str(), crypto->GetMachineKeySet());
    const auto& encryptedKey = credential->GetEncryptedKey();
    // Two layers: the RSA key from the container decrypts a symmetric key, and that key then
    // decrypts both the user name and the password.
    const Cryptography::SecureByteVector key =
        Cryptography::DecryptData(rsa, encryptedKey.data(), static_cast<std::uint32_t>(encryptedKey.size()));

    std::vector<std::uint8_t> userName = DecryptField(key, credential->GetUserNameIV(), credential->GetEncryptedUserName());
    result.UserName = TextOfUtf16(userName);
    // Only the decrypted bytes are cleared here; the user name itself stays readable in the
    // result.
    Wipe(userName);

    std::vector<std::uint8_t> password = DecryptField(key, credential->GetPasswordIV(), credential->GetEncryptedPassword());
    std::wstring passwordText = TextOfUtf16(password);
    Wipe(password);
    // Unlike the user name, the password leaves this method only inside a CProtectedString. The
    // plain text is needed to build it, so the wipe has to follow.
    result.Password = Cryptography::CProtectedString(passwordText);
    Wipe(passwordText);
    return result;
}

// The checks that need no disk access come first. With neither a distribution server nor
// permission to use the vendor there is no source, so no set is built.
void CDistroServerTasks::DownloadVendorPatchFiles(const std::vector<CDistributionServerWithCredentials>& servers,
                                                  const std::vector<KVDeployment::CDownloadInformation>& downloads,
                                                  const std::wstring& patchStoreFolder, bool vendorAllowed,
                                                  std::int64_t maximumStartDelayTicks, CDeployStatusReporter& reporter) {
    if (downloads.empty()) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"No files to download.");
        return;
    }
    if (servers.empty() && !vendorAllowed) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                 L"No distribution or vendor servers available, skipping all vendor patch file downloads.");
        return;
    }
    std::shared_ptr<fileDownloader::CFileSet> fileSet = CDeploymentFileSetBuilder::Build(patchStoreFolder, downloads);
    // Null means the patch store already holds each requested file.
    if (!fileSet) return;
    const auto downloader =
        std::make_shared<CDeploymentFileSetDownloader>(servers, vendorAllowed, reporter, std::move(fileSet));
    // Placed after all the early returns, so a run with nothing to fetch does not wait. The file
    // set is not rebuilt afterwards: it reflects the patch store as it was before the wait.
    WaitRandomStartDelay(maximumStartDelayTicks);
    downloader->StartFileSet();
}

CDeploymentFileSetDownloader::CDeploymentFileSetDownloader(const std::vector<CDistributionServerWithCredentials>& servers,
                                                           bool vendorAllowed, CDeployStatusReporter& reporter,
                                                           std::shared_ptr<fileDownloader::CFileSet> fileSet)
    : CFileSetDownload(std::move(fileSet), true, -1), m_reporter(reporter) {
    // Sources are added in the order of the server list, which keeps primaries ahead of backups.
    for (const auto& server : servers) {
        auto source = std::make_shared<fileDownloader::CDownloadSource>(server.Uri, L"distro");
        // The login is set only when there is a user name, so a server whose credentials were not
        // found or not decrypted is added without one.
        if (!server.UserName.empty()) {
            source->userName = server.UserName;
            source->password = server.Password;
        }
        sources.push_back(std::move(source));
    }
    // A source built without a URI stands for the vendor, and it is added last, behind the
    // distribution servers.
    if (vendorAllowed) sources.push_back(std::make_shared<fileDownloader::CDownloadSource>());
}

CDeploymentFileSetDownloader::~CDeploymentFileSetDownloader() = default;

// Asked again at each event, so ids given to the reporter after this object was built still count.
bool CDeploymentFileSetDownloader::ShouldReport() const {
    return m_reporter.IsDownloadReportingSetUp() && m_reporter.HasFileStatusIds();
}

void CDeploymentFileSetDownloader::ProcessStart(std::uint64_t, std::uint64_t, std::int32_t, const std::wstring&) {
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"File set download starting.");
    // Sent as not final, since the end of the download is a later state of the same run.
    if (ShouldReport()) m_reporter.ReportMachineStatus(MachineStateTarget::DownloadingFiles, false);
}

void CDeploymentFileSetDownloader::StatusFileStart(const std::shared_ptr<fileDownloader::CDownloadableFile>& file,
                                                   std::uint64_t, std::int32_t, const std::wstring&) {
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"File '%s' download started", file->fileName);
    if (ShouldReport()) m_reporter.ReportVendorFileProgress(PatchStateTarget::FileDownloading, file->fileName, false);
}

void CDeploymentFileSetDownloader::FileComplete(const std::shared_ptr<fileDownloader::CDownloadableFile>& file,
                                                std::uint64_t bytes, std::int32_t code, const std::wstring& text) {
    // A failed file is only traced: no patch state is sent, so its last reported state remains
    // FileDownloading.
    if (code != 0) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning, L"File '%s' download failed: Code %d: '%s'",
                 file->fileName, code, text);
        return;
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
             L"File '%s' ('%d' bytes): download completed successfully", file->fileName,
             static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes)));
    if (ShouldReport()) {
        m_reporter.ReportVendorFileProgress(PatchStateTarget::FileDownloadCompleted, file->fileName, false);
    }
}

void CDeploymentFileSetDownloader::StatusComplete(std::uint64_t, std::uint64_t, std::int32_t code, const std::wstring&) {
    // On a failure code no machine state is sent, so FileDownloadsComplete is reported only for a
    // set that ended with code 0.
    if (code != 0) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                 L"File set download complete, resultCode='%d', download retry depends on options", code);
        return;
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"File set download complete, resultCode='%d'", code);
    if (ShouldReport()) m_reporter.ReportMachineStatus(MachineStateTarget::FileDownloadsComplete, false);
}

}  // namespace KVDeploy
