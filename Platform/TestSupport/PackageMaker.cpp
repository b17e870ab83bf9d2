/*
 * Builds command lines for the package maker script and runs it under python3, turning a nonzero
 * exit into an exception.
 */
#include "Platform/TestSupport/PackageMaker.h"

#include <stdexcept>

#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::Testing {
namespace {

void RunMaker(const std::vector<std::string>& arguments) {
    // The script's path comes first, as python3 takes it as the program to run and hands it the
    // rest.
    std::vector<std::string> command = {PackageMakerScript().string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = RunProcess("/usr/bin/python3", command, {}, 600);
    if (result.exitStatus != 0) throw std::runtime_error("package maker failed: " + result.output);
}

}  // namespace

// The path is a macro that the build has to define.
std::filesystem::path PackageMakerScript() { return ORV_PACKAGE_MAKER; }

void MakePackage(const std::filesystem::path& partsDir, const std::string& recipeJson,
                 const std::filesystem::path& out) {
    // The recipe goes beside the output: "/t/a.pkg" gets "/t/a.pkg.recipe.json", which stays there
    // afterwards.
    const std::filesystem::path recipe = out.string() + ".recipe.json";
    WriteFile(recipe, recipeJson);
    RunMaker({"make", "--parts", partsDir.string(), "--recipe", recipe.string(), "--out", out.string()});
}

void EncodeFile(const std::filesystem::path& in, const std::filesystem::path& out,
                const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {"encode", "--in", in.string(), "--out", out.string()};
    // Options follow the fixed arguments in the caller's order.
    arguments.insert(arguments.end(), options.begin(), options.end());
    RunMaker(arguments);
}

}  // namespace Orvena::Testing
