/*
 * Keeps the agent's configuration in step between an encrypted file, its backup and a database
 * section. On construction the file's digest is compared with the stored one; a new or changed
 * file is read, merged into the held configuration and stored, and a refused file is replaced by
 * the backup and tried once more. What the manager then holds is parsed from the database, not
 * from the file. Later updates change memory and database, while a new server address goes to the
 * file. One process-wide mutex guards the files, another the held configuration; the file mutex is
 * taken first.
 */
#include "CORE/Business/ConfigurationManager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "Base/Common/LogMessage.h"
#include "CORE/Business/ConfigurationConstants.h"
#include "CORE/Business/ConfigurationEncryptor.h"
#include "Platform/AgentCommon/BoundedJson.h"
#include "Platform/AgentCommon/FileDescriptor.h"
#include "Platform/AgentCommon/FileHash.h"
#include "Platform/AgentCommon/JsonLimits.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/RemoveFilesManager.h"

namespace Orvena::CORE {
namespace {

namespace pt = boost::property_tree;
namespace fs = std::filesystem;
using namespace ConfigurationConstants;
using Common::FileDescriptor;
using Common::Logger;

// Without no_comments a comment inside the serverAddress element would become a child node and be
// read as an address. A file written back from the tree has lost its comments.
constexpr int kXmlReadFlags = pt::xml_parser::no_comments | pt::xml_parser::trim_whitespace;
// nlohmann::json's type_error for a text that is not UTF-8.
constexpr int kJsonInvalidUtf8 = 316;

// Every manager of the process reads, writes and backs up the same two files: one at a time.
// Recursive because a load saves the file it has just read (a plain file is encrypted).
std::recursive_mutex& FileMutex() {
    // One for the whole process, built on first use. Loading takes _configurationMutex while
    // holding this one, so taking them the other way round could deadlock.
    static std::recursive_mutex mutex;
    return mutex;
}

fs::path ConfigPath() { return Common::Paths(Common::Paths::Configuration, false).LogFile(); }
fs::path BackupPath() { return ConfigPath().string() + kBackupSuffix; }

// The digest covers the bytes on disk, cipher text included, and is null when it cannot be
// calculated.
std::unique_ptr<std::string> FileDigest() { return Common::FileHash(ConfigPath().string(), Common::FileHash::Sha256).Get(); }

enum class ReadResult { Read, CannotOpen, CannotRead };

// On CannotRead `bytes` may hold the part read before the failure, so callers use it only after
// Read. An empty file is Read with no bytes.
ReadResult ReadBytes(const fs::path& path, std::string& bytes) {
    bytes.clear();
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) return ReadResult::CannotOpen;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(file.Get(), buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return ReadResult::CannotRead;
        if (count == 0) return ReadResult::Read;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

// A write may take fewer bytes than offered: of 10 bytes it may take 6, and the next round sends
// the other 4. A count of 0 is treated as a failure, so the loop cannot spin without progress.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t count = ::write(fd, data, size);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

// In the target's own folder, because a rename cannot cross file systems. The process id keeps two
// processes apart, and FileMutex keeps the threads of one process from sharing the name. For
// agent.config and process 4242 it is agent.config.tmp.4242.
fs::path TemporaryPathFor(const fs::path& target) {
    return target.string() + kTemporaryInfix + std::to_string(::getpid());
}

enum class WriteResult { Written, CannotCreate, CannotWrite };

// Writes `bytes` to a temporary file beside `target`, flushes it to the disk and renames it
// over `target`: a reader (or the next start after a crash) sees the old file or the new one,
// never a part of either. The new file is the service account's alone (mode 0600), whatever
// mode the one it replaces had: it holds the agent's whole configuration.
WriteResult WriteAtomically(const fs::path& target, const std::string& bytes, std::string& reason) {
    const fs::path temporary = TemporaryPathFor(target);
    // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, instead of
    // writing to the link's target. O_TRUNC empties a leftover that has the same name.
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.Get() < 0) {
        reason = std::strerror(errno);
        return WriteResult::CannotCreate;
    }
    // A temporary file an earlier run left behind keeps its mode through O_CREAT.
    const bool written = ::fchmod(file.Get(), 0600) == 0 && WriteAll(file.Get(), bytes.data(), bytes.size()) &&
                         ::fsync(file.Get()) == 0;
    // Saved at once, because closing the file may change errno.
    const int writeError = errno;
    // The order matters: the file is closed in any case, a failed close counts as a failed write,
    // and the rename is reached only when all bytes are flushed. Until then the target is
    // untouched.
    if (!file.Close() || !written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        reason = std::strerror(written ? errno : writeError);
        ::unlink(temporary.c_str());
        return WriteResult::CannotWrite;
    }
    // The rename itself reaches the disk with the folder.
    FileDescriptor folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new file is already in place here, so a failed flush of the folder does not turn the
    // result into an error.
    if (folder.Get() >= 0) (void)::fsync(folder.Get());
    return WriteResult::Written;
}

// A byte copy of `source` that replaces `target` at once.
bool CopyAtomically(const fs::path& source, const fs::path& target, std::string& reason) {
    // The source is read completely before the target is touched, so an unreadable source leaves
    // the target as it was.
    std::string bytes;
    if (ReadBytes(source, bytes) != ReadResult::Read) {
        reason = std::string("cannot read ") + source.string() + ": " + std::strerror(errno);
        return false;
    }
    return WriteAtomically(target, bytes, reason) == WriteResult::Written;
}

// What a log may say of a file: its size and digest, or that it is missing.
std::string DescribeFile(const fs::path& path) {
    std::string bytes;
    if (ReadBytes(path, bytes) != ReadResult::Read) return "missing or unreadable";
    return DescribeContent(bytes);
}

// A process still running may be writing its temporary file.
bool IsLeftover(const std::string& name, const std::string& prefix) {
    // The name must be the prefix followed by a process id and nothing else: with the prefix
    // "agent.config.tmp." the suffix "4242" qualifies, while an empty one or "4242x" does not.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(first, last, pid);
    // Zero and negative numbers are refused because kill would take them for process groups.
    if (error != std::errc() || end != last || pid <= 0) return false;
    // Signal 0 delivers nothing and only asks whether the process exists. Just ESRCH proves it
    // gone; a process of another account gives EPERM and its file stays. A file with our own id
    // comes from an earlier process, since the constructor cleans up under FileMutex, when no save
    // of this process is under way.
    return pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
}

// The whole text must be digits: "443" passes, while "", "-1", "+1", " 443" and "443x" throw, as
// does a number beyond 64 bits. A missing path throws from get_child, so callers see each defect
// as an exception.
std::uint64_t ReadUnsigned(const pt::ptree& tree, const char* path, const char* name) {
    const std::string& text = tree.get_child(path).data();
    std::uint64_t value = 0;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value);
    if (text.empty() || error != std::errc() || end != last)
        throw std::invalid_argument(std::string("\"") + name + "\" is not an unsigned 64-bit decimal number");
    return value;
}

bool ContainsLocalhost(const std::string& address) {
    const auto& facet = std::use_facet<std::ctype<char>>(std::locale::classic());
    std::string lower = address;
    for (char& c : lower) c = facet.tolower(c);
    return lower.find("localhost") != std::string::npos;
}

// Bad XML is reported by xml_parser_error, not by the result; returning true lets the call stand
// inside a condition.
bool ParseXml(const std::string& text, pt::ptree& tree) {
    std::istringstream stream(text);
    pt::read_xml(stream, tree, kXmlReadFlags);
    return true;
}

}  // namespace

// Throws std::logic_error when the database holds no configuration after both load attempts. A
// refused file alone is not fatal: the agent then starts with the configuration stored earlier.
ConfigurationManager::ConfigurationManager(std::weak_ptr<Common::IDataBase> dataBase,
                                           std::optional<Common::AgentConfigurationInfo> startingConfiguration)
    : _agentData(std::move(dataBase), kSection) {
    // The base over which a load puts the file's values, so fields the file does not carry keep
    // what was given here. The configuration read back from the database replaces it at the end.
    if (startingConfiguration) _agentConfiguration = *startingConfiguration;
    {
        // Held over load, restore and second load, so that no other manager of this process writes
        // the file between them.
        std::lock_guard lock(FileMutex());
        RemoveLeftovers();
        if (!LoadInitialConfiguration()) {
            LOG_WRN("Agent.config invalid file. Restoring backup agent configuration file");
            // Reports nothing back. Whether it helped shows in the second load, and whether that
            // helped shows in the database read below.
            RestoreConfig();
            (void)LoadInitialConfiguration();
        }
    }
    const auto main = _agentData.GetString(kMainConfiguration);
    if (!main) {
        // Say why the file gave no configuration, not only that the database holds none.
        if (_loadFailure.empty()) throw std::logic_error("Configuration table not found in local database");
        throw std::logic_error("Configuration table not found in local database: agent.config was refused: " +
                               _loadFailure);
    }
    Common::AgentConfigurationInfo stored = ParseAgentConfiguration(*main);
    std::lock_guard lock(_configurationMutex);
    _agentConfiguration = std::move(stored);
}

ConfigurationManager::~ConfigurationManager() = default;

// A path whose status cannot be obtained counts as no configuration; the error is returned, not
// thrown.
bool ConfigurationManager::ExistConfiguration() {
    Common::Logger::Trace(L"ConfigurationManager::ExistConfiguration ... ");
    std::error_code error;
    const auto status = fs::status(ConfigPath(), error);
    return !error && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

// Chooses between three ways: equal digests parse nothing, a changed file goes through
// LoadMixedConfig, and a database lacking the configuration or its digest goes through
// LoadXmlConfig. Failures come back as false with the reason in _loadFailure.
bool ConfigurationManager::LoadInitialConfiguration() {
    LOG_ENTER(Logger::Debug);
    try {
        const auto digest = FileDigest();
        if (!ExistConfiguration() || !digest)
            throw std::runtime_error("Configuration not found, or unable to calculate hash form file");
        const auto main = _agentData.GetString(kMainConfiguration);
        const auto storedDigest = _agentData.GetString(kFileConfigurationHash);
        if (main && storedDigest) {
            // Equal digests: the file is the one the stored configuration came from.
            if (*storedDigest != *digest) {
                LOG_INF("The local file has changed, we will process the changes");
                if (!LoadMixedConfig()) return false;
                // Takes the digest anew instead of using `digest`: a plain file has been encrypted
                // while it was read, so the earlier value would belong to bytes that are no longer
                // on disk.
                SaveNewConfiguration();
            }
        } else {
            LOG_INF("There is no main configuration stored, a new one will be created using xml initial file");
            if (!LoadXmlConfig()) return false;
            SaveNewConfiguration();
        }
        // Reached only when the file was accepted or is unchanged, so a refused file does not
        // overwrite the backup.
        RefreshBackup();
        LOG_EXIT(Logger::Debug);
        return true;
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("Error in file agent.config, invalid file: %1%") % error.what());
        _loadFailure = error.what();
        return false;
    }
}

// Used when there is nothing stored to fall back on, so it takes the file's addresses as they are,
// local ones included.
bool ConfigurationManager::LoadXmlConfig() {
    LOG_ENTER(Logger::Debug);
    try {
        // A missing or undecipherable file arrives as an empty tree; the reads that follow throw
        // on the absent paths, and that makes the load fail.
        const pt::ptree tree = ExtractPtreeFromConfigFile();
        ApplyFileValues(tree, ReadServerAddresses(tree));
        LOG_EXIT(Logger::Debug);
        return true;
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("Error load XML Config: %1%") % error.what());
        _loadFailure = error.what();
        return false;
    }
}

bool ConfigurationManager::LoadMixedConfig() {
    LOG_ENTER(Logger::Debug);
    try {
        const pt::ptree tree = ExtractPtreeFromConfigFile();
        std::vector<std::string> addresses = ReadRemoteServerAddresses(tree);
        // A file that names only local servers keeps the servers the agent already knows.
        if (addresses.empty()) addresses = ReadStoredServerAddresses();
        ApplyFileValues(tree, addresses);
        LOG_EXIT(Logger::Debug);
        return true;
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("Error load Mixed Config: %1%") % error.what());
        _loadFailure = error.what();
        return false;
    }
}

void ConfigurationManager::ApplyFileValues(const pt::ptree& tree, const std::vector<std::string>& serverAddresses) {
    // Read everything first: a failing value leaves the held configuration as it was.
    const std::uint16_t port = ReadPort(tree);
    const std::int32_t registerPeriod = ReadRegisterPeriod(tree);
    const std::int64_t profileId = ReadProfileId(tree);
    std::lock_guard lock(_configurationMutex);
    auto& communications = _agentConfiguration.communications;
    communications.port = port;
    // Addresses are added, not replaced: held A, B and a file with B, C give A, B, C. The
    // comparison is by exact text.
    for (const auto& address : serverAddresses) {
        if (std::find(communications.serverAddresses.begin(), communications.serverAddresses.end(), address) ==
            communications.serverAddresses.end())
            communications.serverAddresses.push_back(address);
    }
    communications.registerPeriod = registerPeriod;
    _agentConfiguration.profileId = profileId;
}

// Yields the file's tree whether it is plain or encrypted, and an empty tree when neither reading
// works. A plain file is replaced on disk by its encrypted form on the way, so a call may change
// the file's digest.
pt::ptree ConfigurationManager::ExtractPtreeFromConfigFile() {
    std::lock_guard lock(FileMutex());
    pt::ptree tree;
    const fs::path path = ConfigPath();
    if (!ExistConfiguration()) {
        LOG_ERR(boost::format("File does not exist. %1%") % path.string());
        return tree;
    }
    std::string bytes;
    bool plain = false;
    // A failed read also ends in LoadConfigFile below, which reads again and logs the reason.
    if (ReadBytes(path, bytes) == ReadResult::Read && bytes.find('\0') == std::string::npos) {
        try {
            plain = ParseXml(bytes, tree) && !tree.empty();
        } catch (const pt::xml_parser_error&) {
            plain = false;
        }
    }
    // Cipher text is not XML; it may also hold a NUL early on, which the XML reader would take
    // for the end of an empty document, so that counts as not plain too.
    if (!plain) {
        LOG_INF("Try Decrypt config file");
        return LoadConfigFile();
    }
    // Encrypted at once, so that the text stays in the clear no longer than it must; its digest
    // and backup are stored only once the load has taken the whole file.
    if (!WriteConfigFile(tree)) LOG_ERR(boost::format("Unable to Encrypt config file %1% ") % path.string());
    // The tree is returned even when the encryption failed; the values are good and the plain file
    // is still in place for another try.
    return tree;
}

// Every failure is logged and ends in an empty tree, so callers have one case to test for.
pt::ptree ConfigurationManager::LoadConfigFile() {
    LOG_ENTER(Logger::Debug);
    pt::ptree tree;
    const fs::path path = ConfigPath();
    std::string bytes;
    switch (ReadBytes(path, bytes)) {
        case ReadResult::CannotOpen:
            LOG_ERR(boost::format("Cannot open the file: %1%") % path.string());
            return pt::ptree();
        case ReadResult::CannotRead:
            LOG_ERR(boost::format("Cannot read the file: %1%") % path.string());
            return pt::ptree();
        case ReadResult::Read:
            break;
    }
    try {
        // The encryptor is built inside the try because its constructor throws the same exception
        // for an unusable key setting.
        std::string text = ConfigurationEncryptor().Decrypt(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        // XML cannot contain a NUL, so the document ends at the first one: "<a/>" followed by two
        // NULs is parsed as "<a/>".
        const auto end = text.find('\0');
        if (end != std::string::npos) text.erase(end);
        ParseXml(text, tree);
    } catch (const ConfigurationEncryptionError& error) {
        LOG_ERR(boost::format("File %1% is corrupt: %2%") % path.string() % error.what());
        return pt::ptree();
    } catch (const pt::xml_parser_error& error) {
        LOG_ERR(boost::format("File %1% is corrupt: %2%") % path.string() % error.what());
        return pt::ptree();
    }
    LOG_EXIT(Logger::Debug);
    return tree;
}

// True means the file was written, not that it can be loaded: a tree without a port is still
// written and gives true, but digest and backup stay as they were.
bool ConfigurationManager::SaveConfigFile(const pt::ptree& tree) {
    LOG_ENTER(Logger::Debug);
    if (!WriteConfigFile(tree)) return false;
    // A file that cannot be loaded must not become the file the database trusts, nor replace
    // the backup that a failed load restores.
    if (HoldsConfiguration(tree)) {
        // With the new digest stored, the next load finds the file unchanged and does not parse it
        // again.
        UpdateConfigurationHashInDB();
        RefreshBackup();
    } else {
        LOG_WRN(boost::format("The configuration written to %1% lacks required values; its digest is not stored "
                              "and the backup is kept") %
                ConfigPath().string());
    }
    LOG_EXIT(Logger::Debug);
    return true;
}

// Text and cipher are made before the lock is taken and before the disk is touched, so a failure
// there leaves the file alone. A failed write does too, because WriteAtomically replaces the file
// only at the end.
bool ConfigurationManager::WriteConfigFile(const pt::ptree& tree) {
    std::ostringstream xml;
    try {
        pt::write_xml(xml, tree, pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    } catch (const pt::xml_parser_error& error) {
        LOG_ERR(boost::format("Error convert ptree in xml: %1%") % error.message());
        return false;
    }
    std::vector<std::uint8_t> cipher;
    try {
        cipher = ConfigurationEncryptor().Encrypt(xml.str());
    } catch (const ConfigurationEncryptionError& error) {
        LOG_ERR(boost::format("Unable to encrypt the configuration file: %1%") % error.what());
        return false;
    }

    std::lock_guard lock(FileMutex());
    const fs::path path = ConfigPath();
    std::string reason;
    switch (WriteAtomically(path, std::string(cipher.begin(), cipher.end()), reason)) {
        case WriteResult::CannotCreate:
            LOG_ERR("Error write config file");
            LOG_ERR(boost::format("Cannot create the new file beside %1%: %2%") % path.string() % reason);
            return false;
        case WriteResult::CannotWrite:
            LOG_ERR(boost::format("Cannot write the file: %1%") % path.string());
            LOG_ERR(boost::format("Write of %1% failed: %2%") % path.string() % reason);
            return false;
        case WriteResult::Written:
            break;
    }
    return true;
}

// Stores the held configuration together with the digest of the file it came from. It throws when
// the text cannot be made or stored, and the load that called it then counts as failed.
void ConfigurationManager::SaveNewConfiguration() {
    const auto digest = FileDigest();
    std::string json;
    try {
        // Made before the first database write, so a text that cannot be converted leaves the
        // stored configuration as it was.
        json = Common::ToJsonText(GetAgentConfiguration());
    } catch (const nlohmann::json::exception& error) {
        // The writer's message would quote the offending bytes of the configuration.
        throw std::runtime_error(error.id == kJsonInvalidUtf8
                                     ? "a text of the configuration is not valid UTF-8"
                                     : "the configuration cannot be written as JSON (error " + std::to_string(error.id) + ")");
    }
    LOG_INF("About to write configuration in local Data Base");
    // The digest says the file has been taken: it is stored only with the configuration.
    if (!_agentData.SetString(kMainConfiguration, json))
        throw std::runtime_error("the configuration could not be stored in the local database");
    // An empty digest never equals a file's digest, so the next load parses the file again.
    _agentData.SetString(kFileConfigurationHash, digest ? *digest : std::string());
    // Ids recorded by earlier updates do not belong to a configuration taken from the file.
    // Without the current id, GetLastModificationDate gives no date until an id is stored again.
    _agentData.DeleteRegistry(kCurrentProfileId);
    _agentData.DeleteRegistry(kProfileIdBeforeUpdate);
}

// Does not report failure to the caller. When the backup is the copy made after the last accepted
// load, its digest equals the stored one, and the load that follows has nothing to parse.
void ConfigurationManager::RestoreConfig() {
    std::lock_guard lock(FileMutex());
    try {
        const fs::path backup = BackupPath();
        std::error_code error;
        if (!fs::exists(backup, error)) {
            LOG_INF("Backup file agent.config.bak not exist");
            return;
        }
        LOG_WRN(boost::format("Restoring backup agent.config \n >>> From: \n %1% \n\n >>> To: \n %2%") %
                DescribeFile(ConfigPath()) % DescribeFile(backup));
        std::string reason;
        if (!CopyAtomically(backup, ConfigPath(), reason))
            throw std::runtime_error("cannot copy " + backup.string() + " over " + ConfigPath().string() + ": " + reason);
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("Error restore config: %1%") % error.what());
    }
}

// A byte copy, so the backup is as encrypted as the file. On failure the previous backup stays and
// only the log tells.
void ConfigurationManager::RefreshBackup() {
    std::lock_guard lock(FileMutex());
    std::string reason;
    if (!CopyAtomically(ConfigPath(), BackupPath(), reason))
        LOG_ERR(boost::format("Unable to refresh the backup %1%: %2%") % BackupPath().string() % reason);
}

// Must run under FileMutex, as the constructor does it, because files carrying this process's own
// id are removed as well.
void ConfigurationManager::RemoveLeftovers() {
    const fs::path folder = ConfigPath().parent_path();
    // For a file named agent.config the two prefixes are "agent.config.tmp." and
    // "agent.config.bak.tmp.", so leftovers of saves and of backups are both found.
    const std::string filePrefix = ConfigPath().filename().string() + kTemporaryInfix;
    const std::string backupPrefix = BackupPath().filename().string() + kTemporaryInfix;
    std::error_code error;
    std::vector<std::string> leftovers;
    // Names are collected first and removed afterwards, so the folder does not change while it is
    // being walked. An error ends the walk quietly, and what was found so far is still removed.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (IsLeftover(name, filePrefix) || IsLeftover(name, backupPrefix)) leftovers.push_back(name);
    }
    for (const auto& name : leftovers) {
        if (Common::RemoveFilesManager::RemoveFile(folder.string(), name))
            LOG_INF(boost::format("Removed %1%, left by a save that did not finish") % name);
    }
}

// Writes nothing: an Update lives in memory and database, while file, digest and backup stay as
// they are.
void ConfigurationManager::WriteConfigurationToFile(const std::string& /*configuration*/) {
    LOG_DBG("OS not MacOS... nothing to do");
}

// The range is checked before the cast, which would turn 65536 into 0. "<xmlattr>" is the node
// under which the property tree keeps an element's attributes.
std::uint16_t ConfigurationManager::ReadPort(const pt::ptree& tree) {
    const std::uint64_t port = ReadUnsigned(tree, "Configuration.communication.<xmlattr>.port", "port");
    if (port > std::numeric_limits<std::uint16_t>::max()) throw std::out_of_range("\"port\" is above 65535");
    return static_cast<std::uint16_t>(port);
}

// Compared as unsigned 64-bit before narrowing; 2147483648 would not fit the signed result.
std::int32_t ConfigurationManager::ReadRegisterPeriod(const pt::ptree& tree) {
    const std::uint64_t period =
        ReadUnsigned(tree, "Configuration.communication.<xmlattr>.registerPeriod", "registerPeriod");
    if (period > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::out_of_range("\"registerPeriod\" is above 2147483647");
    return static_cast<std::int32_t>(period);
}

std::int64_t ConfigurationManager::ReadProfileId(const pt::ptree& tree) {
    const std::uint64_t id = ReadUnsigned(tree, "Configuration.profile.<xmlattr>.id", "id");
    if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw std::out_of_range("\"id\" is above 9223372036854775807");
    return static_cast<std::int64_t>(id);
}

// Takes the text of each child, whatever the child is called: two url elements with A and B give
// A, B. A missing serverAddress element throws, while one without children gives an empty list.
std::vector<std::string> ConfigurationManager::ReadServerAddresses(const pt::ptree& tree) {
    std::vector<std::string> addresses;
    for (const auto& [name, child] : tree.get_child("Configuration.communication.serverAddress")) {
        // Attributes of the element are no addresses.
        if (name == "<xmlattr>") continue;
        addresses.push_back(child.data());
    }
    return addresses;
}

std::vector<std::string> ConfigurationManager::ReadRemoteServerAddresses(const pt::ptree& tree) {
    std::vector<std::string> remote;
    // The returned list lives until the loop ends, so its texts can be moved out instead of
    // copied.
    for (auto& address : ReadServerAddresses(tree)) {
        if (!ContainsLocalhost(address)) remote.push_back(std::move(address));
    }
    return remote;
}

// Throws instead of returning an empty list when the stored text is absent or malformed, so
// LoadMixedConfig fails rather than going on without servers.
std::vector<std::string> ConfigurationManager::ReadStoredServerAddresses() const {
    const auto main = _agentData.GetString(kMainConfiguration);
    if (!main) throw std::runtime_error("There is no stored main configuration");
    nlohmann::json document;
    try {
        document = Common::ParseBoundedJson(*main, Common::JsonLimits::kConfiguration);
    } catch (const std::exception&) {
        // The parser's message quotes the text; the text stays out of the log.
        throw std::runtime_error("The stored main configuration is not JSON");
    }
    // On a document that is not an object find() returns end(), so searching before the type check
    // does no harm.
    const auto communication = document.find("communication");
    if (!document.is_object() || communication == document.end() || !communication->is_object())
        throw std::runtime_error("The stored main configuration has no \"communication\"");
    const auto list = communication->find("serverAddress");
    if (list == communication->end() || !list->is_array())
        throw std::runtime_error("The stored main configuration has no \"serverAddress\" list");
    std::vector<std::string> addresses;
    for (const auto& address : *list) {
        if (!address.is_string()) throw std::runtime_error("A stored server address is not a text");
        addresses.push_back(address.get<std::string>());
    }
    return addresses;
}

// Runs the same readers as a load and takes an exception as "no", so a save and a later load judge
// a file by the same rules. An empty tree gives false.
bool ConfigurationManager::HoldsConfiguration(const pt::ptree& tree) {
    try {
        (void)ReadPort(tree);
        (void)ReadRegisterPeriod(tree);
        (void)ReadProfileId(tree);
        (void)ReadServerAddresses(tree);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A zero or an empty list in the received text means "not given" and the held value stays: held
// port 443 and period 30, received port 0 and period 60, give 443 and 60. Text that cannot be
// parsed throws before anything is changed. The result tells only whether the main configuration
// was stored.
bool ConfigurationManager::Update(const std::string& configuration) {
    Common::AgentConfigurationInfo received = ParseAgentConfiguration(configuration);
    std::string json;
    {
        // Merge, replacement and conversion happen under one lock, so two updates at once are
        // merged one after the other and neither works from a half-changed configuration.
        std::lock_guard lock(_configurationMutex);
        const auto& held = _agentConfiguration;
        if (received.communications.port == 0) received.communications.port = held.communications.port;
        if (received.communications.registerPeriod == 0)
            received.communications.registerPeriod = held.communications.registerPeriod;
        if (received.communications.serverAddresses.empty())
            received.communications.serverAddresses = held.communications.serverAddresses;
        if (received.profileId == 0) received.profileId = held.profileId;
        _agentConfiguration = received;
        json = Common::ToJsonText(_agentConfiguration);
    }
    LOG_INF(boost::format("Config to write in DB %1%") % DescribeContent(json));
    // Stores the id that is now held; GetLastModificationDate gives the date only while these two
    // agree.
    _agentData.SetInt64(kCurrentProfileId, received.profileId);
    _agentData.SetDateTime(kProfileVersion, Common::Now());
    const bool stored = _agentData.SetString(kMainConfiguration, json);
    LOG_INF("Updating configuration ... Configuration written on db.");
    WriteConfigurationToFile(json);
    return stored;
}

bool ConfigurationManager::SetLastModificationDate(Common::TimePoint time) {
    return _agentData.SetDateTime(kProfileVersion, time);
}

bool ConfigurationManager::SetProfileIdBeforeUpdateByConsole(std::int64_t profileId) {
    return _agentData.SetInt64(kProfileIdBeforeUpdate, profileId);
}

// Writes the same key as Update but leaves the held configuration alone. An id that differs from
// the held one makes GetLastModificationDate return nothing.
bool ConfigurationManager::UpdateProfileIdForInventory(std::int64_t profileId) {
    return _agentData.SetInt64(kCurrentProfileId, profileId);
}

// The date is valid only for the profile it was stored with: held id 12 and stored id 15, or no
// stored id, give no date. The lock covers just the held id, not the database reads.
std::optional<Common::TimePoint> ConfigurationManager::GetLastModificationDate() const {
    const auto current = _agentData.GetInt64(kCurrentProfileId);
    std::int64_t held = 0;
    {
        std::lock_guard lock(_configurationMutex);
        held = _agentConfiguration.profileId;
    }
    if (!current || *current != held) return std::nullopt;
    return _agentData.GetDateTime(kProfileVersion);
}

// Gives an empty text when nothing is stored, unlike the constructor, which throws in that case.
std::string ConfigurationManager::GetMainConfiguration() const {
    const auto main = _agentData.GetString(kMainConfiguration);
    return main ? *main : std::string();
}

// A null pointer means that no id is stored, which keeps that case apart from a stored 0.
std::unique_ptr<std::int64_t> ConfigurationManager::GetProfileIdBeforeUpdateByConsole() const {
    const auto value = _agentData.GetInt64(kProfileIdBeforeUpdate);
    return value ? std::make_unique<std::int64_t>(*value) : nullptr;
}

bool ConfigurationManager::DeleteProfileIdBeforeUpdateByConsole() {
    return _agentData.DeleteRegistry(kProfileIdBeforeUpdate);
}

std::optional<std::int64_t> ConfigurationManager::GetCurrentProfileId() const {
    return _agentData.GetInt64(kCurrentProfileId);
}

// The status goes first, as 1 or 0, and the address is written only when that succeeded. An
// exception from the database becomes false.
bool ConfigurationManager::SetNotificationServerUrl(const std::string& url, bool enabled) {
    try {
        if (!_agentData.SetInt64(kNotificationServerStatus, enabled ? 1 : 0)) return false;
        return _agentData.SetString(kNotificationServerValue, url);
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("Unable to insert notification server info error: %1%") % error.what());
        return false;
    }
}

void ConfigurationManager::UpdateConserverUrl(const std::string& url) {
    // Held over reading, changing and writing, so no other save in this process can slip in and be
    // lost. The calls below lock again, which the recursive mutex allows.
    std::lock_guard lock(FileMutex());
    pt::ptree tree = ExtractPtreeFromConfigFile();
    if (tree.empty()) {
        // Saving now would leave a file holding the address alone.
        LOG_ERR(boost::format("Unable to read %1%; the server address is not written") % ConfigPath().string());
        return;
    }
    // Sets the first url element, or creates it when there is none; other children of
    // serverAddress are kept.
    tree.put("Configuration.communication.serverAddress.url", url);
    (void)SaveConfigFile(tree);
    LOG_DBG(boost::format("Agent.config updated to address %1%") % url);
}

// Called after the file has been written, so that the next load recognises these bytes as already
// taken. The lock keeps other managers of the process from replacing the file between reading it
// and storing its digest.
void ConfigurationManager::UpdateConfigurationHashInDB() {
    std::lock_guard lock(FileMutex());
    const auto digest = FileDigest();
    if (!digest) {
        // A stale digest would let the next load skip a file it has never seen.
        LOG_WRN(boost::format("Unable to calculate the digest of %1%; the stored one is removed") % ConfigPath().string());
        _agentData.DeleteRegistry(kFileConfigurationHash);
        return;
    }
    _agentData.SetString(kFileConfigurationHash, *digest);
}

}  // namespace Orvena::CORE
