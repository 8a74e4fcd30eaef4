// Shared by each OS's calls below a root (files.h, "Below a root"): the
// relative path's components, the paths they name, and the error of a
// target that changed underneath. No OS call.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace kelvane::platform {

// "a/b/c" as its components; empty when one is empty, "." or "..".
std::vector<std::string> componentsOf(std::string_view rel);
// `root` joined with the first `count` of `parts`, in the OS's separator.
std::string pathBelow(const std::string& root, const std::vector<std::string>& parts,
                      std::size_t count);
// The error of a replace or removal whose target was not the one expected.
std::unexpected<FileError> changedFailure(const std::string& path);

}  // namespace kelvane::platform
