#pragma once
// Names the container reads packages by: the identifiers of the packaging and signature
// standards, the maker's own signature parts, and the size limit of one part.
#include <cstddef>
#include <cstdint>

namespace Opc::Constants {

inline constexpr const wchar_t* PackageRelationshipsPart = L"_rels/.rels";
inline constexpr const wchar_t* ContentTypesPart = L"[Content_Types].xml";
// The source of package relationships; no part can have this name (it has no extension dot
// and is never looked up as a part).
inline constexpr const wchar_t* PackageSource = L"OpcPackage";

inline constexpr const wchar_t* DigitalSignatureOriginRelationship =
    L"http://schemas.openxmlformats.org/package/2006/relationships/digital-signature/origin";
inline constexpr const wchar_t* DigitalSignatureRelationship =
    L"http://schemas.openxmlformats.org/package/2006/relationships/digital-signature/signature";
inline constexpr const wchar_t* CorePropertiesRelationship =
    L"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";

// Digest algorithm identifiers: SHA-256 from XML Encryption, SHA-1 from XML Signature.
inline constexpr const wchar_t* Sha256DigestUri = L"http://www.w3.org/2001/04/xmlenc#sha256";
inline constexpr const wchar_t* Sha1DigestUri = L"http://www.w3.org/2000/09/xmldsig#sha1";

// The maker's signature manifest and its two possible signatures.
inline constexpr const wchar_t* SignatureManifestPart =
    L"package/services/digital-signature/bin-signature/KVSignatureManifest.xml";
inline constexpr const wchar_t* Pkcs7SignaturePart =
    L"package/services/digital-signature/bin-signature/KVExtendedSignature.p7s";
inline constexpr const wchar_t* RsaSignaturePart =
    L"package/services/digital-signature/bin-signature/KVExtendedSignature.bin";

// Parts are read whole into memory; this bounds what one part (stored, or decoded) may take.
inline constexpr std::uint64_t MaxPartSize = 134'217'728;  // 128 MiB
// The longest folder or file name of a part, in bytes as a file name here (UTF-8): what the file
// systems take. The longest part name leaves the rest of a path's 4,096 bytes to the folder the
// package is extracted into.
inline constexpr std::size_t LongestFileName = 255;
inline constexpr std::size_t LongestPartName = 1024;

// Win32 error numbers the container's exceptions carry for archive extraction failures.
inline constexpr std::int32_t ErrorFileNotFound = 2;
inline constexpr std::int32_t ErrorFileTooLarge = 223;

inline constexpr const wchar_t* OpaqueContentType = L"application/kv.opaque+bin";

}  // namespace Opc::Constants
