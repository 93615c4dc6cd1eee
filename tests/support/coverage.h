// Coverage counts of a child process that ends with _exit (a fork or exit trial) are written only
// if the child writes them itself; FlushCoverage does so in coverage builds and nothing elsewhere.
// Each shared library links its own copy of libgcov, with hidden symbols, so the executable's
// __gcov_dump writes the executable's counts only: every loaded library's own __gcov_exit is
// found in its symbol table and called too.
#pragma once

#if defined(CAMCFG_COVERAGE)
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

extern "C" void __gcov_dump(void);
#endif

namespace camcfg_test {

#if defined(CAMCFG_COVERAGE)
namespace coverage_detail {

// The address of the local symbol `wanted` in the ELF file at `path`, loaded at `base`.
inline void* LocalSymbol(const char* path, ElfW(Addr) base, const char* wanted) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* map = MAP_FAILED;
    if (::fstat(fd, &st) == 0) {
        map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (map == MAP_FAILED) return nullptr;
    const auto* bytes = static_cast<const char*>(map);
    const auto* header = static_cast<const ElfW(Ehdr)*>(map);
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(bytes + header->e_shoff);
    void* found = nullptr;
    for (int i = 0; i < header->e_shnum && found == nullptr; ++i) {
        if (sections[i].sh_type != SHT_SYMTAB) continue;
        const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(bytes + sections[i].sh_offset);
        const char* names = bytes + sections[sections[i].sh_link].sh_offset;
        const size_t count = sections[i].sh_size / sizeof(ElfW(Sym));
        for (size_t k = 0; k < count; ++k) {
            if (symbols[k].st_value != 0 && std::strcmp(names + symbols[k].st_name, wanted) == 0) {
                found = reinterpret_cast<void*>(base + symbols[k].st_value);
                break;
            }
        }
    }
    ::munmap(map, static_cast<size_t>(st.st_size));
    return found;
}

inline int FlushLibrary(dl_phdr_info* info, size_t, void*) {
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;  // the executable
    if (void* exit = LocalSymbol(info->dlpi_name, info->dlpi_addr, "__gcov_exit")) {
        reinterpret_cast<void (*)()>(exit)();
    }
    return 0;
}

}  // namespace coverage_detail
#endif

// Call right before _exit (or any end that skips the atexit handlers) in a child process.
inline void FlushCoverage() {
#if defined(CAMCFG_COVERAGE)
    dl_iterate_phdr(&coverage_detail::FlushLibrary, nullptr);
    __gcov_dump();
#endif
}

}  // namespace camcfg_test
