/*
 * Supplies the password and salt behind the agent's file encryption and derives a cipher's key and
 * IV from them. The constructor settles the source once per object: ReadKeySetting fills both
 * arrays from the machine's setting, or reports that there is none and FillBuiltIn computes them.
 * A setting that exists but fails a check throws instead of falling back, because files written
 * with the wrong pair could not be read with the right one. Prepare can then be called for any
 * number of ciphers.
 */
#include "Platform/AgentCommon/AgentKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include "Platform/AgentCommon/FileDescriptor.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/TextConversions.h"

namespace Orvena::Common {
namespace {

// The built-in pair is put together at run time from these pieces, so neither lies in the
// program as one piece. Changing a piece makes every file written with the built-in key
// unreadable.
constexpr std::uint8_t kPieceA[] = {0x4f, 0x72, 0x76, 0x65, 0x6e, 0x61, 0x2d, 0x43, 0x4f, 0x52, 0x45, 0x2d, 0x41};
constexpr std::uint8_t kPieceB[] = {0x93, 0x2c, 0xd1, 0x5e, 0x07, 0xb8, 0x61};
constexpr std::uint32_t kSeed = 0x2545F491u;

// Mixes both pieces with a linear congruential generator whose 32-bit state wraps by design; its
// top byte is used because the low bits repeat soonest. Stepping by 3 through the 7 bytes of
// kPieceB still reaches each one (0, 3, 6, 2, 5, 1, 4), as 3 and 7 share no factor.
template <std::size_t N>
void FillBuiltIn(std::array<std::uint8_t, N>& target, std::uint32_t state) {
    for (std::size_t i = 0; i < N; ++i) {
        state = state * 1664525u + 1013904223u;
        target[i] = static_cast<std::uint8_t>(kPieceA[i % sizeof(kPieceA)] ^ kPieceB[(i * 3) % sizeof(kPieceB)] ^
                                              (state >> 24));
    }
}

// The text in `why` reaches the exception message, so callers must not put any of the file's
// content in it.
[[noreturn]] void RefuseSetting(const std::filesystem::path& path, const std::string& why) {
    throw AgentKeyError("Unusable key setting " + path.string() + ": " + why);
}

// The array's size sets the required length: the 100-byte password takes 136 Base64 characters,
// the 10-byte salt 16.
template <std::size_t N>
void TakeValue(const std::filesystem::path& path, const std::string& name, const std::string& base64,
               std::array<std::uint8_t, N>& target) {
    std::string bytes = Base64Decode(base64);
    if (bytes.size() != N) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        RefuseSetting(path, name + " must be " + std::to_string(N) + " bytes in Base64");
    }
    std::memcpy(target.data(), bytes.data(), N);
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

// False when there is no setting; throws when there is one that cannot be used.
template <std::size_t P, std::size_t S>
bool ReadKeySetting(std::array<std::uint8_t, P>& password, std::array<std::uint8_t, S>& salt) {
    const std::filesystem::path path = AgentKey::SettingPath();
    // O_NOFOLLOW makes a symbolic link in the last path component an error, which is refused below
    // rather than taken as a missing setting.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.Get() < 0) {
        // Only a missing file selects the built-in pair; a permission error, for example, throws.
        if (errno == ENOENT) return false;
        RefuseSetting(path, std::strerror(errno));
    }
    struct stat status {};
    // Examining the open descriptor, not the path, ensures that the file checked is the one read.
    if (::fstat(file.Get(), &status) != 0) RefuseSetting(path, std::strerror(errno));
    if (!S_ISREG(status.st_mode)) RefuseSetting(path, "not a regular file");
    // A key that other accounts can read or change protects nothing.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) RefuseSetting(path, "open to other accounts, it must be mode 0600");

    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(file.Get(), buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) RefuseSetting(path, std::strerror(errno));
        if (count == 0) break;
        content.append(buffer, static_cast<std::size_t>(count));
        // Tested after appending, so exactly 65,536 bytes still pass and one more is refused.
        if (content.size() > 64 * 1024) RefuseSetting(path, "too large");
    }
    OPENSSL_cleanse(buffer, sizeof(buffer));

    bool havePassword = false;
    bool haveSalt = false;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        // The split is at the first '=', so Base64 padding stays in the value: "salt=ab==" yields
        // "ab==". Blanks before the name are dropped, but "salt =" gives the name "salt " and is
        // refused.
        const auto equals = line.find('=');
        const std::string name = equals == std::string::npos ? line : line.substr(first, equals - first);
        const std::string value = equals == std::string::npos ? std::string() : line.substr(equals + 1);
        if (name == "password") {
            TakeValue(path, name, value, password);
            havePassword = true;
        } else if (name == "salt") {
            TakeValue(path, name, value, salt);
            haveSalt = true;
        } else {
            // The line is not quoted, since a misspelt password line would carry key material.
            RefuseSetting(path, "unknown line");
        }
    }
    OPENSSL_cleanse(content.data(), content.size());
    OPENSSL_cleanse(line.data(), line.size());
    // The arrays start without values, so a setting with just one of the lines must not count as
    // success.
    if (!havePassword || !haveSalt) RefuseSetting(path, "it needs both a password and a salt line");
    return true;
}

}  // namespace

AgentKey::AgentKey() {
    if (!ReadKeySetting(_password, _salt)) {
        FillBuiltIn(_password, kSeed);
        // With the same seed the salt would equal the first 10 bytes of the password.
        FillBuiltIn(_salt, kSeed ^ 0x5bd1e995u);
    }
}

AgentKey::~AgentKey() {
    // Unlike a plain memset before destruction, OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(_password.data(), _password.size());
    OPENSSL_cleanse(_salt.data(), _salt.size());
}

bool AgentKey::Prepare(SymmetricAlgorithm& algorithm, SymmetricAlgorithm::Mode mode, bool checkPadding) const {
    // Derivation comes first, and if it fails the cipher is not initialised.
    return algorithm.PasswordDeriveBytes(_password.data(), _password.size(), _salt.data(), _salt.size(), kIterations) &&
           algorithm.Initialize(mode, checkPadding);
}

std::filesystem::path AgentKey::SettingPath() {
    return std::filesystem::path(Paths(Paths::Data, false).AppData()) / kSettingFileName;
}

}  // namespace Orvena::Common
