// libkvt_omnimask as its callers see it: the symbols it exports and the
// answers of its five functions, through the built shared library.
#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "omnimask.h"

namespace {

// Names of the symbols a shared library defines in its dynamic symbol table.
std::set<std::string> defined_dynamic_symbols(const char* path) {
  // The whole library file is read into memory, and the parsing that follows works on offsets into
  // this buffer.
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  // A file too short for a header, or one that is not 64-bit ELF, gives an empty set, so the
  // export check fails instead of reading past the buffer.
  if (bytes.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
  if (eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_shoff + eh->e_shnum * sizeof(Elf64_Shdr) > bytes.size()) {
    return names;
  }
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(bytes.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    // Each dynamic symbol table names its string table through sh_link. A link beyond the section
    // count skips that table.
    if (sh[i].sh_type != SHT_DYNSYM || sh[i].sh_link >= eh->e_shnum) continue;
    const Elf64_Shdr& strtab = sh[sh[i].sh_link];
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(bytes.data() + sh[i].sh_offset);
    for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
      const Elf64_Sym& s = syms[k];
      const int bind = ELF64_ST_BIND(s.st_info);
      // Only global or weak symbols defined in one of the library's own sections count. Imports,
      // which are marked SHN_UNDEF, are skipped.
      if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      names.insert(bytes.data() + strtab.sh_offset + s.st_name);
    }
  }
  return names;
}

TEST(PublicApi, ExportsExactlyTheFiveFunctions) {
  const std::set<std::string> want = {"omnimask_init", "omnimask_process", "omnimask_uninit",
                                      "omnimask_version", "omnimask_setloglevel"};
  // The comparison is for equality, so any extra exported symbol fails the test as surely as a
  // missing one.
  EXPECT_EQ(defined_dynamic_symbols(KVT_OMNIMASK_PATH), want);
}

TEST(PublicApi, SmallAnswers) {
  const omnimask_version_info v = omnimask_version();
  EXPECT_EQ(v.patch, 17);
  EXPECT_STREQ(v.version, "libkvt_omnimask 0.0.17_May 29 2019/11:50:16");
  // Selector 7 gives no handle, and releasing a null handle returns 0.
  EXPECT_EQ(omnimask_init(7, 4, 0), nullptr);
  EXPECT_EQ(omnimask_uninit(nullptr), 0);
  omnimask_setloglevel(3, nullptr);
  omnimask_result res;
  // scene_best is preset so the test can show that a failed call (-3 for a null handle) leaves the
  // result unchanged.
  res.scene_best = {3, 0.5f};
  const omnimask_params params = {0, 0};
  kvtImage frame{};
  EXPECT_EQ(omnimask_process(nullptr, &frame, &params, &res), -3);
  EXPECT_EQ(res.scene_best, std::make_pair(3, 0.5f));
}

}  // namespace
