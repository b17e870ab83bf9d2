#pragma once
// Files and folders of the machine that hold an identity, a token, a key or a configuration
// belong to the account that keeps them alone: files 0600, folders 0700. The operations create
// them so, and tighten what an earlier run (or an installer) left open to other accounts. None
// follows a link at the file or folder itself, and none touches what another account owns.
#include <filesystem>

namespace Platform {

// Creates `folder` when missing (missing parents as any folder) for this account alone. With
// `tighten`, an existing folder of this account that other accounts can reach is made this
// account's alone too. False when the folder is not there afterwards or could not be tightened.
bool OwnerOnlyFolder(const std::filesystem::path& folder, bool tighten);

// `file` for this account alone: created empty when missing and `create` is set, tightened when
// it is this account's and open to others. True when it is owner-only afterwards, or absent
// without `create`.
bool OwnerOnlyFile(const std::filesystem::path& file, bool create);

// A SQLite database file before it is opened: its folder made when missing (owner-only), the
// file created owner-only (the engine gives the "-wal", "-shm" and "-journal" files it makes
// the database file's own mode) and companions an earlier run left open tightened. Names the
// engine does not keep in a file (empty, ":memory:", "file:" URIs) are left alone.
bool OwnerOnlyDatabase(const std::filesystem::path& file);

}  // namespace Platform
