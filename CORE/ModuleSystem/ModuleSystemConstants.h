#pragma once
// Names and time marks of the module system.
#include <chrono>

namespace Orvena::CORE::ModuleSystemConstants {

// The shared-library suffix of this platform, without its dot.
inline constexpr const char* kLibraryExtension = "so";

// Module libraries lie in the installation folder and are named "Orvena.Agent.<name>Library.so".
// The dots are literal: a wildcard dot would also load look-alikes such as
// "Orvena-Agent-XLibrary.so" that anyone able to write into the folder could drop there.
inline constexpr const char* kLoadPattern = R"(Orvena\.Agent\..*Library\.so)";
// The handler library of the remote-control product lies beside the modules but is loaded by
// that product itself, never by the agent.
inline constexpr const char* kSkipPattern = R"(Orvena\.Agent\.TarvexHandler\.Library\.so)";

// The export every module library provides.
inline constexpr const char* kModuleFactoryName = "GetAgentModuleObject";

// Module destructors that have not finished this long after the release began are reported;
// the release still waits for them, so a slow module delays shut-down but is never cut off.
inline constexpr std::chrono::milliseconds kModuleReleaseMark{500};
// The same for the whole module manager, released by the validator: every module's release
// plus some margin for the slowest one.
inline constexpr std::chrono::milliseconds kManagerReleaseMark{2500};

}  // namespace Orvena::CORE::ModuleSystemConstants
