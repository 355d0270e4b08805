// The helper program loads only the shared libraries its own work needs: no
// desktop or bus toolkit, no system journal, no XML parser that only unused
// readers call. Read from the program's dynamic section, the list the loader
// itself follows.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vog {
namespace {

// The DT_NEEDED names of a 64-bit little-endian ELF file; empty with a test
// failure when the file is not one.
std::vector<std::string> neededLibrariesOf(const std::string& path) {
  // One bulk read: the sanitized program is over 100 MB, which a read
  // character by character took about twenty seconds for.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<char> file(in ? static_cast<std::size_t>(in.tellg()) : 0);
  in.seekg(0);
  if (!in.read(file.data(), static_cast<std::streamsize>(file.size()))) file.clear();
  Elf64_Ehdr header{};
  if (file.size() < sizeof header) {
    ADD_FAILURE() << path << " is not an ELF file";
    return {};
  }
  std::memcpy(&header, file.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shoff + std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr) > file.size()) {
    ADD_FAILURE() << path << " is not a 64-bit ELF file";
    return {};
  }
  auto section = [&](std::size_t index) {
    Elf64_Shdr s{};
    std::memcpy(&s, file.data() + header.e_shoff + index * sizeof s, sizeof s);
    return s;
  };
  std::vector<std::string> needed;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC || dynamic.sh_link >= header.e_shnum) continue;
    const Elf64_Shdr strings = section(dynamic.sh_link);
    if (dynamic.sh_offset + dynamic.sh_size > file.size() || strings.sh_offset + strings.sh_size > file.size()) {
      ADD_FAILURE() << path << " has a truncated dynamic section";
      return {};
    }
    for (std::size_t off = 0; off + sizeof(Elf64_Dyn) <= dynamic.sh_size; off += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry{};
      std::memcpy(&entry, file.data() + dynamic.sh_offset + off, sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag != DT_NEEDED || entry.d_un.d_val >= strings.sh_size) continue;
      const char* name = file.data() + strings.sh_offset + entry.d_un.d_val;
      needed.emplace_back(name, strnlen(name, strings.sh_size - entry.d_un.d_val));
    }
  }
  return needed;
}

TEST(HelperLinkTest, TheHelperLoadsNoLibraryThatOnlyTheAgentOrUncalledCodeNeeds) {
  const auto needed = neededLibrariesOf(VOG_COMMITTER_PATH);
  ASSERT_FALSE(needed.empty()) << "no shared libraries listed in " << VOG_COMMITTER_PATH;
  // The list is read right: the C++ runtime is always there.
  EXPECT_TRUE(std::ranges::any_of(needed, [](const std::string& n) { return n.starts_with("libstdc++."); }));
  for (const std::string& name : needed) {
    for (const std::string_view banned : {"libQt", "libsystemd.", "libexpat."}) {
      EXPECT_FALSE(name.starts_with(banned)) << VOG_COMMITTER_PATH << " needs " << name;
    }
  }
}

}  // namespace
}  // namespace vog
