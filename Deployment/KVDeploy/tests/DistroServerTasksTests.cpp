/*
 * Exercises the choice of distribution servers, the decryption of their credentials and the
 * download of patch files. Data flows from client bindings and the machine's own addresses to an
 * ordered server list, from there through sealed credentials to servers with user names and
 * passwords, and at last into a download that tries the servers in order and then the vendor.
 * Helpers seal credentials with the openssl tool, record sleeps in place of waiting and pin the
 * random start delay, so that local HTTP servers can be used without long waits. The tests also
 * search traces and handler logs for credentials.
 */
#include "Deployment/KVDeploy/DistroServerTasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

#include "Deployment/KVDeploy/DeployStatusReporter.h"
#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "Deployment/KVDeployment/tests/StatusTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceListener.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/tests/TraceTestSupport.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/TestCertificates.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/Windows/Crypto/NCrypt.h"
#include "Platform/Windows/Net/Winsock.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVDeploy {
namespace {

namespace fs = std::filesystem;
using KVDeployment::CDistributionClientBinding;
using KVDeployment::CDistributionServer;
using KVDeployment::CDownloadInformation;
using KVDeployment::CEncryptedCredentials;
using KVDeployment::CNonCoreDeploymentOptions;
using KVDeployment::DistributionServerMap;
using KVDeployment::Testing::DeployTraceCapture;
using nlohmann::json;
using Orvena::Testing::ReadFile;
using Orvena::Testing::RunOpenssl;
using Orvena::Testing::TempDir;
using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;
using Orvena::Testing::WriteFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const KVCore::CGuid kDeploymentId = KVCore::CGuid::Parse(L"3f2b9c1e-7d4a-4e6b-8a0c-5e9d1f2a3b4c");
const std::wstring kStore = L"C:\\KV\\PatchStore";
const std::wstring kSandbox = L"C:\\KV\\Sandbox";
// CredentialSealer imports its key under this name and CryptoSettings points the decryption at it,
// so both have to use the same one.
constexpr const wchar_t* kContainer = L"KVDistroCredentials";

KVNet::CIPAddress Address(const wchar_t* text) {
    KVNet::CIPAddress address;
    // A mistyped address in a test table stops the test here and does not turn into a range that
    // matches nothing.
    if (!KVNet::CIPAddress::TryParse(text, address)) throw std::invalid_argument("bad address");
    return address;
}

// Takes the range as first and last address; both belong to it. An empty backup means that the
// binding has none.
CDistributionClientBinding Binding(const wchar_t* primary, const wchar_t* backup, const wchar_t* begin,
                                   const wchar_t* end) {
    return CDistributionClientBinding(primary, backup, Address(begin), Address(end));
}

// Goes through std::string, whose bytes are copied one to one; the content is binary and may hold
// zeros.
std::vector<std::uint8_t> Bytes(const fs::path& file) {
    const std::string text = ReadFile(file);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// openssl ends its hex output with a newline, which would spoil both the hex decoding and the -K
// and -iv arguments. The base64 header value is trimmed with this as well.
std::string Hex(const std::string& opensslOutput) {
    std::string hex = opensslOutput;
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    return hex;
}

// Credentials sealed the way the management console seals them: a fresh AES-256 key encrypted
// with the RSA key of the machine's key container, the user name and the password encrypted in
// AES-256-CBC as UTF-16LE text, each with its own IV. The RSA key is made and put into the
// container first.
class CredentialSealer {
public:
    // Has to run before any decryption, since it is what fills the container. The PEM file stays
    // in the temporary folder because Seal encrypts with the same key.
    CredentialSealer() {
        RunOpenssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", Path("rsa.pem")});
        const std::string pem = ReadFile(m_folder.Path() / "rsa.pem");
        // Any result other than 0 is a failure. Stopping here keeps it from showing up later as a
        // decryption error far from its cause.
        if (Platform::ImportKeyContainer(kContainer, true, pem) != 0) throw std::runtime_error("key container");
    }

    CEncryptedCredentials Seal(const std::wstring& id, const std::wstring& userName, const std::wstring& password) {
        // 32 random bytes, read as 64 hex digits, are the AES-256 key. Each call draws a new one,
        // so two sealed credentials share nothing but the RSA key.
        const std::string key = Hex(RunOpenssl({"rand", "-hex", "32"}));
        // pkeyutl has to encrypt the raw 32 bytes and not their hex text, hence the conversion on
        // the way into the file.
        WriteFile(m_folder.Path() / "aes.key", Binary(key));
        RunOpenssl({"pkeyutl", "-encrypt", "-inkey", Path("rsa.pem"), "-in", Path("aes.key"), "-out", Path("aes.enc")});
        // 16 bytes are one AES block, the length CBC asks of its IV.
        const std::string userIv = Hex(RunOpenssl({"rand", "-hex", "16"}));
        const std::string passwordIv = Hex(RunOpenssl({"rand", "-hex", "16"}));
        // Both Encrypt calls go through the same plain.bin and sealed.bin. This works in whatever
        // order the arguments are evaluated, because function calls in one expression do not
        // interleave and each returns its bytes before the other starts.
        return CEncryptedCredentials(Bytes(m_folder.Path() / "aes.enc"), Encrypt(userName, key, userIv), Binary(userIv),
                                     Encrypt(password, key, passwordIv), Binary(passwordIv), id);
    }

private:
    std::string Path(const char* name) const { return (m_folder.Path() / name).string(); }
    static std::vector<std::uint8_t> Binary(const std::string& hex) {
        return KVCore::CConvert::FromHexString(KVCore::CString::FromUtf8(hex).c_str());
    }
    // Hides the text version for calls inside this class. The stream is a temporary, closed at the
    // end of the statement, so openssl finds the full content when it is started next; binary mode
    // keeps 0x0A bytes unchanged.
    static void WriteFile(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<std::uint8_t> Encrypt(const std::wstring& text, const std::string& key, const std::string& iv) {
        std::vector<std::uint8_t> utf16;
        // Low byte first, without a byte order mark or a terminator. A character beyond the 16-bit
        // range comes as two units: U+1F511 is D83D DD11 and is written as 3D D8 11 DD.
        for (const char16_t unit : KVCore::CString::ToUtf16(text)) {
            utf16.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            utf16.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
        WriteFile(m_folder.Path() / "plain.bin", utf16);
        // Key and IV are given outright, so openssl derives nothing from a pass phrase and writes
        // no salt header; the output is the padded ciphertext alone.
        RunOpenssl({"enc", "-aes-256-cbc", "-K", key, "-iv", iv, "-in", Path("plain.bin"), "-out", Path("sealed.bin")});
        return Bytes(m_folder.Path() / "sealed.bin");
    }

    // Holds the key and scratch files for as long as the sealer lives.
    TempDir m_folder;
};

KVDeployment::CCryptoSettings CryptoSettings() {
    return KVDeployment::CCryptoSettings(kContainer, Platform::MS_KEY_STORAGE_PROVIDER, 1, 0x6610, true);
}

// Every "KVN.Deploy" and "KVN.Net" event of the scope, at every level, into a trace file as the
// program writes it.
class TraceFile {
public:
    explicit TraceFile(const fs::path& file)
        : m_path(file), m_listener(std::make_shared<KVCore::Diagnostics::CLogWriterTraceListener>(
                            KVCore::CString::FromUtf8(file.string()), L"file", -1, 1)) {
        // Both sources get the same listener, so their events land in one file. Level All matters
        // for the credential checks: a search can only find what was traced.
        for (auto* source : Sources()) {
            source->GetSwitch()->SetLevel(KVCore::Diagnostics::SourceLevels::All);
            source->ReplaceListeners({m_listener});
        }
    }
    ~TraceFile() {
        // Detaches the listener when the scope ends, so later events no longer reach this file.
        for (auto* source : Sources()) source->ClearListeners();
    }
    std::string Text() {
        // An absent file reads as empty text, for the case that nothing has been traced yet.
        return fs::exists(m_path) ? ReadFile(m_path) : std::string();
    }

private:
    static std::vector<KVCore::Diagnostics::CTraceSource*> Sources() {
        return {&KVCore::Diagnostics::TraceSources::Deploy(), &KVCore::Diagnostics::TraceSources::Net()};
    }
    fs::path m_path;
    std::shared_ptr<KVCore::Diagnostics::CLogWriterTraceListener> m_listener;
};

// Records every sleep and returns at once.
class RecordingClock final : public Platform::Clock {
public:
    // Only the sleeps are faked; both clocks run on, since the downloads here wait on real
    // sockets.
    SystemTime Now() const override { return std::chrono::system_clock::now(); }
    SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
    bool SleepFor(Duration duration, std::stop_token) override {
        // The lock covers calls from more than one thread. Sleeps takes it too and returns a copy,
        // which is why the mutex is mutable.
        std::lock_guard lock(m_lock);
        // duration_cast drops fractions, so a sleep below one millisecond is recorded as 0.
        m_sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
        return true;
    }
    Duration RealWaitSlice(Duration remaining) const override {
        // Caps one real wait at 10 ms: 3 ms remaining gives 3, 500 ms remaining gives 10.
        return std::min<Duration>(remaining, std::chrono::milliseconds(10));
    }
    std::vector<std::int64_t> Sleeps() const {
        std::lock_guard lock(m_lock);
        return m_sleeps;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::int64_t> m_sleeps;
};

// The draw that always answers the maximum, for the scope.
class FullDelayDraw {
public:
    // SetStartDelayDraw hands back the draw it replaces, which is kept for the destructor.
    FullDelayDraw() { m_previous = SetStartDelayDraw([](std::int64_t maximum) { return maximum; }); }
    // The replacement would outlive this object if it were not undone, and a later test would then
    // get the maximum delay.
    ~FullDelayDraw() { SetStartDelayDraw(std::move(m_previous)); }

private:
    StartDelayDraw m_previous;
};

class DistroServerTasksTest : public KVDeployment::Testing::StatusHandlerTest {
protected:
    // The store and the sandbox have to exist before downloads and reports write into them. The
    // handler is only installed here; a test that wants reports still has to name it in its
    // options.
    DistroServerTasksTest() {
        handler = Install(KVDEPLOY_STATUS_HANDLER, L"C:\\Handlers\\Offline.dll");
        for (const auto& folder : {kStore, kSandbox}) fs::create_directories(Platform::MapPath(folder));
    }
    // Takes one address per line and replaces the previous list, so each call describes the whole
    // machine.
    static void MachineAddresses(const std::string& lines) { WriteFile(Platform::OwnAddressesPath(), lines); }
    static std::vector<std::wstring> Names(const std::vector<CDistributionServerWithCredentials>& servers) {
        std::vector<std::wstring> names;
        for (const auto& server : servers) names.push_back(server.ServerName);
        return names;
    }
    static CDownloadInformation Record(const std::wstring& name, const std::string& url = "") {
        CDownloadInformation record;
        record.fileName = name;
        if (!url.empty()) record.url = KVCore::CUri(KVCore::CString::FromUtf8(url));
        return record;
    }
    // (operation, state, statusId) of every report the handler received.
    std::vector<std::tuple<std::string, int, std::int64_t>> ReportSummary() {
        std::vector<std::tuple<std::string, int, std::int64_t>> summary;
        for (const auto& report : Reports(handler)) {
            // Machine reports have no statusId field and get -1, which none of the tests uses as a
            // patch's id.
            summary.emplace_back(report["operation"].get<std::string>(), report["fields"]["state"].get<int>(),
                                 report["fields"].value("statusId", std::int64_t{-1}));
        }
        return summary;
    }

    std::wstring handler;
};

// The key equals the name inside the server. ALPHA-COPY has alpha's URI in other letter case, to
// show that servers are told apart by URI and not by name.
const DistributionServerMap kServers{
    {L"alpha", CDistributionServer(L"alpha", L"http://alpha.example/store/")},
    {L"ALPHA-COPY", CDistributionServer(L"ALPHA-COPY", L"HTTP://Alpha.Example/Store/")},
    {L"bravo", CDistributionServer(L"bravo", L"http://bravo.example/")},
    {L"charlie", CDistributionServer(L"charlie", L"http://charlie.example/")},
    {L"delta", CDistributionServer(L"delta", L"http://delta.example/")},
    {L"echo", CDistributionServer(L"echo", L"http://echo.example/")},
    {L"six", CDistributionServer(L"six", L"http://six.example/")},
};

TEST_F(DistroServerTasksTest, ServersFollowTheBindingsTheMachinesAddressesFallIn) {
    struct Case {
        const char* name;
        std::string addresses;
        std::vector<CDistributionClientBinding> bindings;
        std::wstring defaultServer;
        std::vector<std::wstring> expected;
    };
    const auto office = [](const wchar_t* primary, const wchar_t* backup = L"") {
        return Binding(primary, backup, L"10.1.0.0", L"10.1.255.255");
    };
    // Worked through for the case with three bindings: the primaries charlie, alpha, bravo are
    // sorted by URI to alpha, bravo, charlie. The backups follow in binding order, echo, delta,
    // alpha, where alpha is already listed and drops out. The default bravo is listed too, which
    // leaves alpha, bravo, charlie, echo, delta.
    const Case cases[] = {
        {"no binding matches", "192.168.1.5\n", {office(L"alpha")}, L"", {}},
        {"no binding matches, the default", "192.168.1.5\n", {office(L"alpha")}, L"delta", {L"delta"}},
        {"primaries whose URIs differ in case are one", "10.1.2.3\n", {office(L"alpha"), office(L"ALPHA-COPY")}, L"",
         {L"alpha"}},
        {"primaries by URI, backups and default in binding order", "10.1.2.3\n",
         {office(L"charlie", L"echo"), office(L"alpha", L"delta"), office(L"bravo", L"alpha")}, L"bravo",
         {L"alpha", L"bravo", L"charlie", L"echo", L"delta"}},
        {"range ends belong to the range", "10.1.0.0\n10.1.255.255\n", {office(L"alpha")}, L"", {L"alpha"}},
        {"IPv6 never falls in an IPv4 range", "fd00::5\n",
         {Binding(L"alpha", L"", L"0.0.0.0", L"255.255.255.255"), Binding(L"six", L"", L"fd00::", L"fd00::ffff")}, L"",
         {L"six"}},
        {"IPv4 never falls in an IPv6 range", "10.1.2.3\n",
         {Binding(L"six", L"", L"::", L"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")}, L"", {}},
        {"several addresses, several bindings", "10.1.2.3\nfd00::5\n",
         {Binding(L"six", L"", L"fd00::", L"fd00::ffff"), office(L"bravo", L"six")}, L"six", {L"bravo", L"six"}},
    };
    const CNonCoreDeploymentOptions options = CNonCoreDeploymentOptions::Builder().Build();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so the addresses have to be read on every call and not kept
        // from the first.
        MachineAddresses(c.addresses);
        const auto servers = CDistroServerTasks::GetDistributionServers(kServers, options, c.bindings, c.defaultServer);
        EXPECT_EQ(Names(servers), c.expected);
        for (const auto& server : servers) {
            // The options hold no credentials, so user name and password must stay empty while the
            // URI is the one from the map.
            EXPECT_EQ(server.Uri, kServers.at(server.ServerName).GetUri());
            EXPECT_TRUE(server.UserName.empty());
            EXPECT_TRUE(server.Password.IsEmpty());
        }
    }
}

TEST_F(DistroServerTasksTest, AnUnknownServerNameThrows) {
    MachineAddresses("10.1.2.3\n");
    const CNonCoreDeploymentOptions options = CNonCoreDeploymentOptions::Builder().Build();
    const auto binding = [](const wchar_t* primary, const wchar_t* backup) {
        return Binding(primary, backup, L"10.1.0.0", L"10.1.255.255");
    };
    // A name is looked up with exact case and has to be in the map: zulu is absent, while Bravo
    // and Alpha differ from their keys in one letter. Primary, backup and default are tried in
    // turn.
    EXPECT_THROW(CDistroServerTasks::GetDistributionServers(kServers, options, {binding(L"zulu", L"")}, L""),
                 std::out_of_range);
    EXPECT_THROW(CDistroServerTasks::GetDistributionServers(kServers, options, {binding(L"alpha", L"Bravo")}, L""),
                 std::out_of_range);
    // The default is looked up even though there is no binding at all.
    EXPECT_THROW(CDistroServerTasks::GetDistributionServers(kServers, options, {}, L"Alpha"), std::out_of_range);
    // A binding the machine is not in is never looked up.
    const auto elsewhere = Binding(L"zulu", L"", L"10.9.0.0", L"10.9.255.255");
    EXPECT_TRUE(CDistroServerTasks::GetDistributionServers(kServers, options, {elsewhere}, L"").empty());
}

TEST_F(DistroServerTasksTest, CredentialsDecryptWithTheKeyContainersKey) {
    CredentialSealer sealer;
    // An umlaut and a character outside the 16-bit range show that the decrypted bytes are read as
    // UTF-16 and not as single bytes.
    const std::wstring userName = L"CORP\\Jürgen.Dist";
    const std::wstring password = L"p\u00e4ss \U0001F511 w0rd";
    CNonCoreDeploymentOptions::Builder builder;
    // Three credentials test the choice: the id is matched without regard to case, and of the two
    // that match distro-one the first in the list wins, so the values sealed as later must not
    // appear.
    builder.SetCredentials({sealer.Seal(L"other", L"wrong", L"wrong"), sealer.Seal(L"DISTRO-ONE", userName, password),
                            sealer.Seal(L"distro-one", L"later", L"later")});
    builder.SetCryptoSettings(CryptoSettings());
    const CNonCoreDeploymentOptions options = builder.Build();

    const TempDir logs;
    // Opened before the decryption so that its events are in the text searched at the end.
    TraceFile traceFile(logs.Path() / "KVDeploy.log");
    const auto server = CDistroServerTasks::CreateDistributionServerWithCredentials(
        CDistributionServer(L"distro-one", L"http://one.example/"), options);
    EXPECT_EQ(server.ServerName, L"distro-one");
    EXPECT_EQ(server.Uri, L"http://one.example/");
    EXPECT_EQ(server.UserName, userName);
    std::wstring revealed;
    server.Password.GetValue(revealed);
    EXPECT_EQ(revealed, password);

    // No credential has this id; the server is returned with empty ones and nothing is thrown.
    const auto plain = CDistroServerTasks::CreateDistributionServerWithCredentials(
        CDistributionServer(L"distro-two", L"http://two.example/"), options);
    EXPECT_TRUE(plain.UserName.empty());
    EXPECT_TRUE(plain.Password.IsEmpty());
    const std::string text = traceFile.Text();
    // Only the plain ASCII tails are searched, so a hit does not depend on how the trace file
    // encodes the umlaut or the symbol before them.
    EXPECT_EQ(text.find("rgen.Dist"), std::string::npos);
    EXPECT_EQ(text.find("w0rd"), std::string::npos);
}

TEST_F(DistroServerTasksTest, WithoutCryptoSettingsTheServerHasNoCredentials) {
    CredentialSealer sealer;
    CNonCoreDeploymentOptions::Builder builder;
    // The credential exists and its id matches, but the options say nothing about a key container.
    // That is a traced condition and no error: the server comes back without user name and
    // password.
    builder.SetCredentials({sealer.Seal(L"distro-one", L"user", L"secret")});
    const CNonCoreDeploymentOptions options = builder.Build();
    DeployTraceCapture trace;
    const auto server = CDistroServerTasks::CreateDistributionServerWithCredentials(
        CDistributionServer(L"distro-one", L"http://one.example/"), options);
    EXPECT_TRUE(server.UserName.empty());
    EXPECT_TRUE(server.Password.IsEmpty());
    EXPECT_THAT(trace.Messages(), ElementsAre(L"Crypto settings not provided, cannot decrypt credentials."));
}

TEST_F(DistroServerTasksTest, AMissingKeyContainerThrows) {
    CredentialSealer sealer;
    CNonCoreDeploymentOptions::Builder builder;
    builder.SetCredentials({sealer.Seal(L"distro-one", L"user", L"secret")});
    // The settings are there but name a container that was not filled. Unlike absent settings this
    // throws, so a wrong container name cannot pass for a server without credentials.
    builder.SetCryptoSettings(KVDeployment::CCryptoSettings(L"NoSuchContainer", Platform::MS_KEY_STORAGE_PROVIDER, 1,
                                                            0x6610, true));
    const CNonCoreDeploymentOptions options = builder.Build();
    EXPECT_THROW(CDistroServerTasks::CreateDistributionServerWithCredentials(
                     CDistributionServer(L"distro-one", L"http://one.example/"), options),
                 KVWin32::CWin32Exception);
}

// Two distribution servers (the second over HTTPS and asking for credentials) and the vendor:
// each file comes from the first source that has it, files in the patch store are never asked
// for, and the downloads are reported for the patches that wait on them.
TEST_F(DistroServerTasksTest, FilesComeFromTheServersInOrderThenTheVendor) {
    const auto& tls = Orvena::Testing::StandardTlsMaterial();
    // The HTTPS server's certificate comes from this test CA, which has to be in the machine's
    // root store for the client to accept it.
    Orvena::Testing::TrustInMachineRoot(tls.ca.certificate);
    const TempDir one, two, vendor, logs;
    WriteFile(one.Path() / "a.exe", "a from one");
    WriteFile(two.Path() / "b.exe", "b from two");
    WriteFile(vendor.Path() / "c.exe", "c from the vendor");
    WriteFile(logs.Path() / "basic.txt", "CORP\\svc-dist:S3cret!pw");
    // Basic authentication is the base64 of user:password. -A keeps the output on one line, as a
    // header value cannot contain a break.
    const std::string authorization = "Basic " + Hex(RunOpenssl({"base64", "-A", "-in", (logs.Path() / "basic.txt").string()}));
    TestServer serverOne(TestServerOptions::Http({{"rules", json::array({{{"prefix", "/patches/"}, {"serveFolder", one.Path().string()}}})}}));
    // The first rule serves files only to requests that carry the expected header; the rest fall
    // to the second, a 401 with a challenge. b.exe can therefore arrive only if the decrypted
    // credentials were used.
    TestServer serverTwo(TestServerOptions::Https(
        tls.server,
        {{"rules", json::array({{{"prefix", "/secure/"},
                                 {"whenHeaders", json::array({json::array({"Authorization", authorization})})},
                                 {"serveFolder", two.Path().string()}},
                                {{"status", 401}, {"headers", json::array({json::array({"WWW-Authenticate", "Basic realm=\"distro\""})})}}})}}));
    TestServer vendorServer(TestServerOptions::Http({{"rules", json::array({{{"prefix", "/vendor/"}, {"serveFolder", vendor.Path().string()}}})}}));

    MachineAddresses("10.1.2.3\n");
    const DistributionServerMap servers{
        {L"distro-one", CDistributionServer(L"distro-one", KVCore::CString::FromUtf8(serverOne.Url("/patches/")))},
        {L"distro-two", CDistributionServer(L"distro-two", KVCore::CString::FromUtf8(serverTwo.Url("/secure/")))}};
    CredentialSealer sealer;
    CNonCoreDeploymentOptions::Builder builder;
    builder.SetOfflineStatusHandlerPath(handler);
    builder.SetCredentials({sealer.Seal(L"DISTRO-TWO", L"CORP\\svc-dist", L"S3cret!pw")});
    builder.SetCryptoSettings(CryptoSettings());
    const CNonCoreDeploymentOptions options = builder.Build();
    // Both ranges contain 10.1.2.3. distro-two is bound first but distro-one is chosen first,
    // because primaries are sorted by URI and http: comes before https: in that order, ':' being
    // less than 's'.
    const std::vector<CDistributionClientBinding> bindings{Binding(L"distro-two", L"", L"10.1.0.0", L"10.1.255.255"),
                                                           Binding(L"distro-one", L"", L"10.0.0.0", L"10.255.255.255")};

    // Present in the store before the download, so neither a request for it nor a report for
    // status id 15 may follow.
    WriteFile(Platform::MapPath(kStore + L"\\d.exe"), "d already here");
    CDeployStatusReporter reporter(7, kDeploymentId, options, kSandbox, false);
    // b.exe is waited for by two patches and has to be reported under both 12 and 13.
    reporter.SetFileStatusIds({{L"a.exe", 11}, {L"b.exe", 12}, {L"b.exe", 13}, {L"c.exe", 14}, {L"d.exe", 15}});
    // a.exe and b.exe have no vendor URL, so they can come only from the distribution servers;
    // c.exe is on neither of those and must come from the vendor.
    const std::vector<CDownloadInformation> records{Record(L"a.exe"), Record(L"b.exe"),
                                                    Record(L"c.exe", vendorServer.Url("/vendor/c.exe")),
                                                    Record(L"d.exe", vendorServer.Url("/vendor/d.exe"))};

    auto clock = std::make_shared<RecordingClock>();
    const Platform::ScopedClock scopedClock(clock);
    // The drawn delay becomes the full maximum, which makes the list of sleeps below predictable.
    const FullDelayDraw fullDelay;
    {
        TraceFile traceFile(logs.Path() / "KVDeploy.log");
        const auto chosen = CDistroServerTasks::GetDistributionServers(servers, options, bindings, L"");
        ASSERT_EQ(Names(chosen), (std::vector<std::wstring>{L"distro-one", L"distro-two"}));
        EXPECT_EQ(chosen[1].UserName, L"CORP\\svc-dist");
        // 90 seconds in 100-ns ticks.
        CDistroServerTasks::DownloadVendorPatchFiles(chosen, records, kStore, true, 900'000'000, reporter);

        const std::string trace = traceFile.Text();
        EXPECT_THAT(trace, HasSubstr("File set download starting."));
        // distro-one has no b.exe, so that attempt fails; the set still ends with result 0 because
        // distro-two delivers the file.
        EXPECT_THAT(trace, HasSubstr("File 'b.exe' download failed: Code "));
        EXPECT_THAT(trace, HasSubstr("File set download complete, resultCode='0'"));
        // The credentials were in use during this run and both sources were traced at full level,
        // yet neither the user name nor the password may show up.
        EXPECT_EQ(trace.find("svc-dist"), std::string::npos);
        EXPECT_EQ(trace.find("S3cret"), std::string::npos);
    }

    EXPECT_EQ(ReadFile(Platform::MapPath(kStore + L"\\a.exe")), "a from one");
    EXPECT_EQ(ReadFile(Platform::MapPath(kStore + L"\\b.exe")), "b from two");
    EXPECT_EQ(ReadFile(Platform::MapPath(kStore + L"\\c.exe")), "c from the vendor");
    EXPECT_EQ(ReadFile(Platform::MapPath(kStore + L"\\d.exe")), "d already here");
    for (const TestServer* server : {&serverOne, &serverTwo, &vendorServer}) {
        for (const auto& request : server->Records()) {
            EXPECT_THAT(request.value("target", std::string()), Not(HasSubstr("d.exe")));
        }
    }
    // A set, as it matters which targets were asked for and not how often. c.exe is the only one
    // the vendor may see.
    std::set<std::string> vendorTargets;
    for (const auto& request : vendorServer.Records()) vendorTargets.insert(request.value("target", std::string()));
    EXPECT_EQ(vendorTargets, std::set<std::string>{"/vendor/c.exe"});

    // The wait: one minute, thirty seconds, and the milliseconds that remain.
    std::vector<std::int64_t> expectedSleeps{60'000};
    // 90 s are split as 60,000 + 30 * 1,000 + 0 ms, so 32 sleeps are expected in all, the last of
    // them with nothing left to wait.
    expectedSleeps.insert(expectedSleeps.end(), 30, 1'000);
    expectedSleeps.push_back(0);
    EXPECT_EQ(clock->Sleeps(), expectedSleeps);

    const auto summary = ReportSummary();
    ASSERT_GE(summary.size(), 2u);
    // The file reports are framed by two machine reports, state 37 first and state 41 last.
    EXPECT_EQ(summary.front(), std::make_tuple(std::string("ReportMachineStatusOffline"), 37, std::int64_t{-1}));
    EXPECT_EQ(summary.back(), std::make_tuple(std::string("ReportMachineStatusOffline"), 41, std::int64_t{-1}));
    std::multiset<std::int64_t> started, completed;
    for (const auto& [operation, state, statusId] : summary) {
        if (state == 38) started.insert(statusId);
        if (state == 40) completed.insert(statusId);
        EXPECT_NE(statusId, 15);
    }
    // Completion has to come exactly once per status id, hence the multiset. State 38 may be
    // reported more than once for a file, so the next check folds it into a set.
    EXPECT_EQ(completed, (std::multiset<std::int64_t>{11, 12, 13, 14}));
    EXPECT_EQ(std::set<std::int64_t>(started.begin(), started.end()), (std::set<std::int64_t>{11, 12, 13, 14}));
    // None of the reports may be final: a completed download is not the end of a deployment.
    for (const auto& report : Reports(handler)) EXPECT_EQ(report["fields"]["isFinal"].get<int>(), 0);
    // The raw log text is searched, so the check does not depend on which fields are parsed.
    const std::string calls = ReadFile(root.Path() / "outside" / "Offline.dll.calls.jsonl");
    EXPECT_EQ(calls.find("svc-dist"), std::string::npos);
    EXPECT_EQ(calls.find("S3cret"), std::string::npos);
}

TEST_F(DistroServerTasksTest, WithoutServersOnlyTheVendorIsAskedWhenAllowed) {
    const TempDir vendor;
    WriteFile(vendor.Path() / "c.exe", "c from the vendor");
    TestServer vendorServer(TestServerOptions::Http({{"rules", json::array({{{"prefix", "/vendor/"}, {"serveFolder", vendor.Path().string()}}})}}));
    CNonCoreDeploymentOptions::Builder builder;
    builder.SetOfflineStatusHandlerPath(handler);
    const CNonCoreDeploymentOptions options = builder.Build();
    CDeployStatusReporter reporter(7, kDeploymentId, options, kSandbox, false);
    const std::vector<CDownloadInformation> records{Record(L"c.exe", vendorServer.Url("/vendor/c.exe"))};
    auto clock = std::make_shared<RecordingClock>();
    const Platform::ScopedClock scopedClock(clock);

    DeployTraceCapture trace;
    // Two calls that stop before any download: the first has no records, the second has a file but
    // neither servers nor leave to ask the vendor. The exact list of messages shows that no file
    // set was started.
    CDistroServerTasks::DownloadVendorPatchFiles({}, {}, kStore, true, 0, reporter);
    CDistroServerTasks::DownloadVendorPatchFiles({}, records, kStore, false, 0, reporter);
    EXPECT_THAT(trace.Messages(),
                ElementsAre(L"No files to download.",
                            L"No distribution or vendor servers available, skipping all vendor patch file downloads."));
    EXPECT_TRUE(vendorServer.Records().empty());

    // A negative maximum delay means none, as 0 does.
    CDistroServerTasks::DownloadVendorPatchFiles({}, records, kStore, true, -5, reporter);
    EXPECT_EQ(ReadFile(Platform::MapPath(kStore + L"\\c.exe")), "c from the vendor");
    // No sleep at all, not even the one of 0 ms that a positive delay can leave as its last step.
    EXPECT_TRUE(clock->Sleeps().empty());
    // Without file status ids nothing is reported.
    EXPECT_TRUE(Reports(handler).empty());
    // The capture still holds the messages of the first two calls, so this looks for one entry and
    // not for the exact list.
    EXPECT_THAT(trace.Messages(), Contains(L"File set download complete, resultCode='0'"));
}

TEST_F(DistroServerTasksTest, TheDefaultStartDelayIsDrawnFromTheWholeRange) {
    const TempDir vendor;
    WriteFile(vendor.Path() / "c.exe", "c");
    TestServer vendorServer(TestServerOptions::Http({{"rules", json::array({{{"prefix", "/vendor/"}, {"serveFolder", vendor.Path().string()}}})}}));
    const CNonCoreDeploymentOptions options = CNonCoreDeploymentOptions::Builder().Build();
    CDeployStatusReporter reporter(7, kDeploymentId, options, kSandbox, false);
    const std::vector<CDownloadInformation> records{Record(L"c.exe", vendorServer.Url("/vendor/c.exe"))};
    // There is no FullDelayDraw in this test: the draw in use is the default one, and the clock
    // only records what it yields.
    auto clock = std::make_shared<RecordingClock>();
    const Platform::ScopedClock scopedClock(clock);
    // Up to 20 ms: a single sleep each time, never longer.
    for (int i = 0; i < 16; ++i) {
        // A file left from the previous round would count as present in the store, and then
        // nothing would be downloaded and no sleep recorded. On the first round there is nothing
        // to remove, which fs::remove accepts.
        fs::remove(Platform::MapPath(kStore + L"\\c.exe"));
        // 200,000 ticks of 100 ns are 20 ms, below the one-second steps, so only the sleep for the
        // remaining milliseconds occurs.
        CDistroServerTasks::DownloadVendorPatchFiles({}, records, kStore, true, 200'000, reporter);
    }
    const auto sleeps = clock->Sleeps();
    ASSERT_EQ(sleeps.size(), 16u);
    for (const auto sleep : sleeps) EXPECT_LE(sleep, 20);
    // A draw stuck on one value, such as 0 or the maximum, would leave a single element in the
    // set. Two different values in 16 rounds are enough here, since more cannot be promised of a
    // random draw.
    EXPECT_GT(std::set<std::int64_t>(sleeps.begin(), sleeps.end()).size(), 1u);
}

}  // namespace
}  // namespace KVDeploy
