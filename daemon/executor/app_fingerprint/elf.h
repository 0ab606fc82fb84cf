// The GNU build-id of an ELF executable: the note the linker writes once per build, which a copy
// keeps whatever it is renamed to. Only the ELF header, the program headers and the note segments are
// read, each bounded before it is allocated.
#pragma once

#include "daemon/executor/app_fingerprint/fingerprint.h"

namespace vantrel_daemon_executor::app_fingerprint {

inline constexpr std::uint32_t kMaxProgramHeaders = 1024;
inline constexpr std::uint64_t kMaxNoteSegment = 64 * 1024;
inline constexpr std::uint32_t kMaxBuildIdBytes = 64;

inline constexpr std::string_view kNotElf = "not an ELF image";
inline constexpr std::string_view kNotExecutable = "not an executable ELF image";

// The facts of the file behind `file`, whose length is `len`: an "elf-build-id" fingerprint, or
// Unrecognized (malformed, truncated or without a usable build-id), or NotApplicable.
FileFacts read_elf(const ReadAt& file, std::uint64_t len);

// A stretch of a file.
struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool operator==(const Extent&) const = default;
};

// What the image executes: the file contents of its loadable executable segments (PT_LOAD with the
// execute flag), in program-header order. A copy keeps them however its name, its build-id note or
// its other sections are changed. None for a file that is not an executable ELF image, or whose
// segments lie outside it; an empty list for an image with no executable segment.
std::optional<std::vector<Extent>> elf_executable_segments(const ReadAt& file, std::uint64_t len);

// Whether the image names a program interpreter (PT_INTERP): a main program, not a shared library.
bool elf_names_interpreter(const ReadAt& file, std::uint64_t len);

}  // namespace vantrel_daemon_executor::app_fingerprint
