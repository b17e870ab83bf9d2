#pragma once
// Files of the crypto stand-ins (key containers, certificate stores): the folder below the
// platform root, safe file names made from outside names, and private files written whole.
#include <filesystem>
#include <string>
#include <string_view>

namespace Platform::Crypto {

// <root>/crypto
std::filesystem::path CryptoRoot();

// One file-name component from a name: lower-cased (names compare ignoring case), with every
// character outside [a-z0-9._-] written as %XX of its UTF-8 bytes. Never empty, never "." or
// "..", never holding a separator.
std::string EncodeName(std::wstring_view name);

// Makes `folder` and the folders above it up to the crypto root, the new ones mode 0700.
// Returns false (errno set) on failure.
bool MakePrivateFolder(const std::filesystem::path& folder);

// Writes `content` to `path` through a temporary file in the same folder (mode 0600), flushed
// and renamed over the old file, so a reader sees the old or the new file, never a part.
bool WritePrivateFile(const std::filesystem::path& path, std::string_view content);

}  // namespace Platform::Crypto
