#pragma once
// Drives the signed-package maker (Platform/Outside/PackageMaker) from tests: packages from a
// folder of parts and a JSON recipe, and encoded data files.
#include <filesystem>
#include <string>
#include <vector>

namespace Orvena::Testing {

std::filesystem::path PackageMakerScript();

// Writes `out` from the parts in `partsDir` (each file a part, named by its relative path) as
// the recipe says; a failure throws std::runtime_error with the maker's output.
void MakePackage(const std::filesystem::path& partsDir, const std::string& recipeJson,
                 const std::filesystem::path& out);

// Writes `out` as an encoded data file of `in`'s bytes; `options` are the maker's encode
// options ("--version", "1.2.3.4", "--record=-1:00", ...).
void EncodeFile(const std::filesystem::path& in, const std::filesystem::path& out,
                const std::vector<std::string>& options = {});

}  // namespace Orvena::Testing
