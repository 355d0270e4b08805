// Whole files written and read back in one call, for tests that set up or
// check what lies on disk.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "groundwork/shared/Bytes.h"

namespace vog::test {

// The bytes as the file's whole content, missing parent folders made first.
// A file that cannot be written fails the running test.
void writeFile(const std::filesystem::path& path, std::string_view bytes);
void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The file's whole content; empty for anything but a readable regular file.
std::string readText(const std::filesystem::path& path);
Bytes readBytes(const std::filesystem::path& path);

// A copy of the folder at `to` (which must not exist yet) with its modes,
// owners and times, as `cp -a` makes it; a copy that fails fails the running
// test.
void copyFolder(const std::filesystem::path& from, const std::filesystem::path& to);

// lstat() of the path; a failure fails the running test and gives zeros.
struct stat lstatOf(const std::filesystem::path& path);

// Every byte of the file set to `byte` through a shared mapping whose pages
// are mapped writable at once, so that no page fault moves the file's times
// (as on tmpfs). A step that fails, or a modification or change time that
// moved all the same, fails the running test: call it under
// ASSERT_NO_FATAL_FAILURE.
void overwriteThroughWritableMapping(const std::filesystem::path& path, char byte);

}  // namespace vog::test
