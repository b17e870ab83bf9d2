#pragma once
// The C run time's secure path splitter, with its shape.
#include <cstddef>

namespace Platform {

inline constexpr int SPLITPATH_EINVAL = 22;  // EINVAL
inline constexpr int SPLITPATH_ERANGE = 34;  // ERANGE

// Splits `path` into its drive ("C:"), directory (with its leading and trailing separators),
// file name and extension (with its dot), each copied with a terminator into its buffer; a
// null buffer with size 0 skips that part. The drive is the first two characters when the
// second is a colon; the directory runs to the last backslash or slash; the extension starts
// at the last dot after it. A null path, or a null buffer with a size, gives EINVAL; a part
// longer than its buffer holds gives ERANGE. On failure every buffer given is emptied.
int _wsplitpath_s(const wchar_t* path, wchar_t* drive, std::size_t driveSize, wchar_t* dir, std::size_t dirSize,
                  wchar_t* fname, std::size_t fnameSize, wchar_t* ext, std::size_t extSize);

}  // namespace Platform
