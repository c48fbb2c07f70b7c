// Each library exports exactly the symbols the HAL uses.
#include <cxxabi.h>
#include <elf.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "fake_hal.h"

namespace {

// Element types and expected class byte of 32-bit ELF, so one template reads either width.
struct Elf32 {
  using Ehdr = Elf32_Ehdr;
  using Shdr = Elf32_Shdr;
  using Sym = Elf32_Sym;
  static constexpr unsigned char kClass = ELFCLASS32;
};
struct Elf64 {
  using Ehdr = Elf64_Ehdr;
  using Shdr = Elf64_Shdr;
  using Sym = Elf64_Sym;
  static constexpr unsigned char kClass = ELFCLASS64;
};

// Names of the symbols a shared object defines in its dynamic symbol table;
// the libraries are 32-bit on their target and 64-bit on the build machine.
template <typename Elf>
std::set<std::string> defined_dynamic_symbols(const std::vector<char>& file) {
  std::set<std::string> names;
  // Bounds check for a range of the file: testing off <= size first keeps size - off from
  // wrapping, so with size 100 an offset of 120 fails at once instead of passing.
  auto fits = [&](uint64_t off, uint64_t len) { return off <= file.size() && len <= file.size() - off; };
  if (!fits(0, sizeof(typename Elf::Ehdr))) return names;
  typename Elf::Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  // A file without the ELF magic, or of the other width, gives an empty set, which the exact
  // comparison in the test then reports.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != Elf::kClass) return names;
  auto section = [&](size_t i, typename Elf::Shdr& sh) {
    uint64_t off = eh.e_shoff + uint64_t{i} * sizeof(typename Elf::Shdr);
    // Checking the index against e_shnum also rejects an sh_link that names no section.
    if (i >= eh.e_shnum || !fits(off, sizeof sh)) return false;
    std::memcpy(&sh, file.data() + off, sizeof sh);
    return true;
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    typename Elf::Shdr sh, strtab;
    // Only dynamic symbol sections count; sh_link gives the string table their names index into.
    if (!section(i, sh) || sh.sh_type != SHT_DYNSYM || !section(sh.sh_link, strtab)) continue;
    if (!fits(sh.sh_offset, sh.sh_size) || !fits(strtab.sh_offset, strtab.sh_size)) continue;
    // Starts at the second entry: entry 0 of an ELF symbol table is the reserved null symbol.
    for (uint64_t off = sizeof(typename Elf::Sym); off + sizeof(typename Elf::Sym) <= sh.sh_size;
         off += sizeof(typename Elf::Sym)) {
      typename Elf::Sym sym;
      std::memcpy(&sym, file.data() + sh.sh_offset + off, sizeof sym);
      // The ARM linker also lists a section symbol, which names nothing a caller can find.
      if (sym.st_shndx == SHN_UNDEF || ELF32_ST_TYPE(sym.st_info) == STT_SECTION ||
          sym.st_name >= strtab.sh_size)
        continue;
      const char* name = file.data() + strtab.sh_offset + sym.st_name;
      // strnlen stops at the string table's end, so a name without a terminating null is cut there
      // instead of read past it.
      names.insert(std::string(name, strnlen(name, strtab.sh_size - sym.st_name)));
    }
  }
  return names;
}

std::set<std::string> defined_dynamic_symbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Any file not marked 32-bit, including an empty or non-ELF one, goes to the 64-bit reader,
  // which returns an empty set for it.
  if (file.size() > EI_CLASS && file[EI_CLASS] == ELFCLASS32) return defined_dynamic_symbols<Elf32>(file);
  return defined_dynamic_symbols<Elf64>(file);
}

std::string demangle(const std::string& name) {
  int status = 0;
  // Names that are not mangled, such as getDefaultDataFunc, fail to demangle and are kept
  // unchanged.
  char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string result = status == 0 && out ? out : name;
  std::free(out);
  return result;
}

class TuningExports : public testing::TestWithParam<fakehal::LibraryInfo> {};

TEST_P(TuningExports, ExactlyTheHalSymbols) {
  const fakehal::LibraryInfo& info = GetParam();
  const std::string cls = "NSFeature::RAWSensorInfo<" + std::to_string(info.id) + "u>";
  // Five fixed names plus seven AE and seven AWB getters make 19; with id 5 the class would read
  // NSFeature::RAWSensorInfo<5u>.
  std::set<std::string> expected = {
      "getDefaultDataFunc",
      "getFlickerParaFunc",
      "vtable for " + cls,
      cls + "::impGetDefaultData(CAMERA_DATA_TYPE_ENUM, void*, unsigned int) const",
      cls + "::impGetFlickerPara(int, int, void*) const",
  };
  for (int n = 0; n < 7; ++n) {
    std::string arg = "<(CAM_SCENARIO_T)" + std::to_string(n) + ">()";
    expected.insert("AE_NVRAM_T const& getAENVRAM_" + std::string(info.driver) + arg);
    expected.insert("AWB_NVRAM_T const& getAWBNVRAM_" + std::string(info.driver) + arg);
  }
  std::set<std::string> exported;
  for (const std::string& name : defined_dynamic_symbols(info.path)) exported.insert(demangle(name));
  // Set equality fails on an extra export as well as on a missing one.
  EXPECT_EQ(exported, expected);

  // And the HAL finds the getters under the names it computes.
  fakehal::Library lib(info);
  // Each of the seven scenario getters must resolve to a non-null function in the loaded library.
  ASSERT_TRUE(lib.loaded());
  for (int n = 0; n < 7; ++n) {
    EXPECT_NE(lib.ae(n), nullptr);
    EXPECT_NE(lib.awb(n), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Sensors, TuningExports, testing::ValuesIn(fakehal::libraries()),
                         fakehal::PrintLibrary);

}  // namespace
