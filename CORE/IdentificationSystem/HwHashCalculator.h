#pragma once
// The digest of the machine's hardware identity: the MD5, in lower-case hexadecimal, of the
// chassis, system, baseboard and processor serials, or of the system UUID and the host name
// when the serials are the placeholders board makers leave in. Module libraries use it too.
#include <string>

namespace Orvena::CORE::HardwareHash {

class HwHashCalculator {
public:
    HwHashCalculator(std::string chassisSerial, std::string systemSerial, std::string baseBoardSerial,
                     std::string processorSerial, std::string systemUuid);
    // No identity texts: the digest is that of the empty input, written after `prefix`.
    explicit HwHashCalculator(std::string prefix);
    HwHashCalculator(const HwHashCalculator&);
    HwHashCalculator(HwHashCalculator&&);
    HwHashCalculator& operator=(const HwHashCalculator&);
    HwHashCalculator& operator=(HwHashCalculator&&);
    ~HwHashCalculator();

    // The result text followed by 32 lower-case hexadecimal digits. Every call gives the same
    // text: the object's result text is the start of each answer, never accumulated into.
    std::string operator()() const;

private:
    // The bytes that are digested: the UUID and the host name for a placeholder identity,
    // else the four serials as given, without separators.
    std::string InputText() const;

    std::string _chassisSerial;
    std::string _systemSerial;
    std::string _baseBoardSerial;
    std::string _processorSerial;
    std::string _systemUuid;
    std::string _result;
};

}  // namespace Orvena::CORE::HardwareHash
