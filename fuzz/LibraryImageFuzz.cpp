// Library files the orchestrator is refused by (a deployer core or a status handler from a
// package): the bytes go through the one reader of ELF headers that gates a load and through
// the words that tell why a library does not load, which must never crash, read outside the
// bytes, or let through an image with a loadable segment past its end.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Deployment/KVDeployment/LibraryImage.h"
#include "Platform/Windows/Files/ElfImage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = Platform::ImageBytes::OfMemory(data, size);
    if (const auto headers = Platform::ReadElfHeaders(bytes)) {
        // An image the gate lets through is one whose every loadable segment lies in its bytes.
        for (const auto& segment : headers->segments) {
            if (!headers->cutShort && segment.type == Platform::kElfSegmentLoad &&
                (segment.offset > size || segment.fileSize > size - segment.offset)) {
                std::abort();
            }
        }
        if (const auto dynamic = Platform::ReadElfDynamic(bytes, *headers)) {
            for (const auto offset : dynamic->needed) {
                const auto name = Platform::ReadElfName(bytes, *dynamic, offset, Platform::kLongestFileName);
                if (name && name->size() > Platform::kLongestFileName) std::abort();
            }
            if (dynamic->runpath) Platform::ReadElfName(bytes, *dynamic, *dynamic->runpath, Platform::kLongestSearchPath);
        }
    }
    const std::vector<std::uint8_t> copy(data, data + size);
    KVDeployment::DescribeLibraryImage(KVDeployment::InspectLibraryImage(copy));
    return 0;
}
