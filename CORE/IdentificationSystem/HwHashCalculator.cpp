/*
 * Turns the machine's serials into a fixed-length identity text by choosing the input, digesting
 * it with MD5 and putting the result after an optional prefix. The call operator asks InputText
 * for the bytes and hands them to Md5Hex. Normalised serves only to recognise placeholder serials;
 * what is digested is the text as it was given. Nothing is stored between calls, but a placeholder
 * identity reads the host name afresh each time, so renaming such a machine changes its hash.
 */
#include "CORE/IdentificationSystem/HwHashCalculator.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <locale>
#include <memory>
#include <utility>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/HostInfoProvider.h"

namespace Orvena::CORE::HardwareHash {
namespace {

// What board makers leave in the serial fields when they fill nothing in.
const std::string kDefaultString = "default string";
// Placeholders must be written here in lower case and without outer spaces, since they are
// compared with Normalised text.
const std::string kToBeFilled = "to be filled by o.e.m.";

// Lower case, without leading and trailing white space: the form placeholders are compared in.
std::string Normalised(const std::string& text) {
    // A default-built locale is a copy of the program's current global one, so that decides what
    // counts as a capital or a space.
    const std::locale locale;
    std::string lowered = text;
    std::use_facet<std::ctype<char>>(locale).tolower(lowered.data(), lowered.data() + lowered.size());
    std::size_t begin = 0;
    std::size_t end = lowered.size();
    while (begin < end && std::isspace(lowered[begin], locale)) ++begin;
    while (end > begin && std::isspace(lowered[end - 1], locale)) --end;
    return lowered.substr(begin, end - begin);
}

std::string Md5Hex(const std::string& input) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), input.data(), input.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
        LOG_ERR("The MD5 digest of the hardware identity could not be computed");
        // On failure the digest part is empty, so the call operator returns just its prefix.
        return {};
    }
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits and the closing null. The zero padding keeps each byte two characters wide:
        // 10 gives "0a", and MD5's 16 bytes give 32 characters.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", digest[i]);
        hex += digits;
    }
    return hex;
}

}  // namespace

HwHashCalculator::HwHashCalculator(std::string chassisSerial, std::string systemSerial, std::string baseBoardSerial,
                                   std::string processorSerial, std::string systemUuid)
    : _chassisSerial(std::move(chassisSerial)),
      _systemSerial(std::move(systemSerial)),
      _baseBoardSerial(std::move(baseBoardSerial)),
      _processorSerial(std::move(processorSerial)),
      _systemUuid(std::move(systemUuid)) {}

HwHashCalculator::HwHashCalculator(std::string prefix) : _result(std::move(prefix)) {}
HwHashCalculator::HwHashCalculator(const HwHashCalculator&) = default;
HwHashCalculator::HwHashCalculator(HwHashCalculator&&) = default;
HwHashCalculator& HwHashCalculator::operator=(const HwHashCalculator&) = default;
HwHashCalculator& HwHashCalculator::operator=(HwHashCalculator&&) = default;
HwHashCalculator::~HwHashCalculator() = default;

std::string HwHashCalculator::InputText() const {
    const std::string chassis = Normalised(_chassisSerial);
    const std::string system = Normalised(_systemSerial);
    const std::string baseBoard = Normalised(_baseBoardSerial);
    const std::string processor = Normalised(_processorSerial);
    // The processor serial is not asked for here, and the system serial is not in the next test.
    // Empty serials match neither, so they are digested as empty text.
    const bool allDefault = chassis == kDefaultString && system == kDefaultString && baseBoard == kDefaultString;
    const bool chassisDefaultRestUnfilled =
        chassis == kDefaultString && baseBoard == kToBeFilled && processor == kToBeFilled;
    if (allDefault || chassisDefaultRestUnfilled) return _systemUuid + Common::HostInfoProvider::GetHostName();
    return _chassisSerial + _systemSerial + _baseBoardSerial + _processorSerial;
}

std::string HwHashCalculator::operator()() const { return _result + Md5Hex(InputText()); }

}  // namespace Orvena::CORE::HardwareHash
