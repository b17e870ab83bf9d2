#pragma once
// The container every reader of a package uses: parts that are encoded (by their content type
// or by their header's magic) come out decoded.
#include "Lib/Opc/Opc.h"

namespace Opc {

class CVersionedContainer : public COpc {
public:
    using COpc::COpc;

    // The digest is checked on the bytes as stored; an encoded part is then decoded whole.
    // Decoded content beyond the part size limit throws CContainerException with code 223.
    std::vector<std::uint8_t> GetPartBytes(KVCore::CTextRef partName, bool verify) override;
};

}  // namespace Opc
