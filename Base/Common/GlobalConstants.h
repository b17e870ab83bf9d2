#pragma once
// Names shared by many of the agent's source files: the parameter names under which the standard
// values of a task travel in an action's parameters, the database file name, and the names of a
// tray-icon message. Each source file holds its own copy (internal linkage).
#include <string>

namespace Orvena::Common {

// Request identifier of a task (an integer); set only when the identifier is greater than 0.
const std::string ParameterRequestId = "ParameterRequestId";
// Product code of a task (an integer); always set.
const std::string ParameterProductCode = "ParameterProductCode";
// An AgentConfigurationInfo value.
const std::string ParameterConfigurationInfo = "ParameterConfigurationInfo";
// Name of a pushed task (narrow text).
const std::string ParameterTaskName = "ParameterTaskName";
// Creation time of a pushed task (a time point); only when the task carries one.
const std::string ParameterTaskCreationDate = "ParameterTaskCreationDate";
// Time stamp of a pushed task (a time point); only when the task carries one.
const std::string ParameterTaskTimeStamp = "ParameterTaskTimeStamp";

// The agent database's file name in the database folder. Fixed text: it does not follow the
// executable's own version, so the legacy-database search always passes over this file.
const std::string DataBaseFileName = "Agent.9.25.1.0.sqlite3";

// Message text (wide text) of a tray-icon request in an action's parameters; also the name of
// the inter-process message that carries it.
const std::string MessageParameter = "message";
// The configuration text of an inter-process configuration update.
const std::string CONFIGURATION_PARAMETER_NAME = "Configuration";
// Icon file named in the tray-icon message.
const std::string TrayIconFileName = "core.ico";

// The environment variable that hands the user-session process its configuration (Base64, as
// the "--configuration=" argument carries it): another account can read a process's command
// line, never its environment.
const std::string UserConfigurationVariable = "ORVENA_AGENT_CONFIGURATION";

}  // namespace Orvena::Common
