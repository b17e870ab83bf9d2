#pragma once
// Encoded data: content compressed with raw DEFLATE, then encrypted with DES-CBC under the key
// and IV its own header carries.
#include <memory>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/Stream.h"
#include "NativeFramework/KVCore/KVCore/Version.h"

namespace crypto {

// Takes a stream positioned at the magic of an encoded file and returns a read-only stream of
// the decoded content. The header is read here; decryption and inflation happen as the caller
// reads, so a damaged ciphertext or deflate stream surfaces from Read. A null stream throws
// CArgumentException ("encoded", "Stream cannot be empty").
std::unique_ptr<KVCore::IO::CStream> DecodeAndExpand(std::unique_ptr<KVCore::IO::CStream> encoded);

// The version stamp of an encoded file (its header's version record) or of a legacy data file
// (its fixed header): true and the version. A file that is neither gives false; a malformed
// stamp throws. Opening failures are the file stream's exceptions.
bool GetEncodedFileVersion(KVCore::CTextRef filePath, KVCore::CVersion& version);

}  // namespace crypto
