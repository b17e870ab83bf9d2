#pragma once
// The task service's files (see TaskScheduler.h); for the facility's own sources.
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Windows/Tasks/TaskScheduler.h"

namespace Platform::TaskStoreDetail {

struct Settings {
    std::string v2;  // "", "absent" or "failing"
    std::string v1;
    std::string at;
};
Settings ReadSettings();
// The failure set up for `call`, or S_OK; a counted one is used up.
HRESULT TakeFailure(const char* call);

std::filesystem::path TasksFolder();
std::filesystem::path JobsFolder();
// A task or folder name that stays inside the store.
bool ValidName(const std::wstring& name);
// The folder "\a\b" in the store; nothing for a name that would leave it.
std::optional<std::filesystem::path> FolderHost(const std::wstring& folder);

bool WriteTask(const std::filesystem::path& file, const TaskDefinition& definition);
bool ReadTask(const std::filesystem::path& file, TaskDefinition& definition);

}  // namespace Platform::TaskStoreDetail
