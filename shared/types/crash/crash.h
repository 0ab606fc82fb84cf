// Crash recorder: turns unrecoverable errors (std::terminate, a fatal signal, or an explicit panic with a
// source location) into small crash-record files that a separate uploader collects later.
//
// A record holds when, which component and the source location; never a message. Source paths are
// reduced to the part from the source tree's directory onward. Nothing is written unless the crash
// directory holds a regular file named "enabled" (the host's consent marker); at most 5 records wait in
// the directory, and one process writes at most 3.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace vantrel_types::crash {

// Fixed texts the collecting uploader relies on.
inline constexpr std::string_view kRuntimeWord = "cpp";
inline constexpr std::string_view kPanicType = "Panic";
inline constexpr std::string_view kSourceExtension = ".cc";

struct Location {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// Installs the recorder once per process (a std::terminate hook and handlers for SIGSEGV, SIGBUS, SIGILL,
// SIGFPE and SIGABRT that record, then run what was installed before). Needs VANTREL_CRASH_DIR set and a
// component of "core", "sync" or "mobile_backend"; a first call that stops early leaves it uninstalled
// for good. Returns whether the recorder is installed.
bool install_panic_recorder(std::string_view component);

// Whether the recorder is installed in this process.
bool panic_recorder_installed();

// Records a broken invariant at the caller's location (when installed), then aborts.
[[noreturn]] void panic(std::source_location where = std::source_location::current());

// Writes one record; returns its final path, or nothing when no record was written.
std::optional<std::filesystem::path> record_panic(const std::filesystem::path& directory,
                                                  std::string_view component, const Location& location,
                                                  std::uint64_t at_ms);

// The record line (the file is sanitised here; an unknown component is written as "core").
std::string panic_record(std::string_view component, std::string_view file, std::uint32_t line,
                         std::uint32_t column, std::uint64_t at_ms);

// Files in `directory` whose name ends ".crash.json" (at least 11 characters); the largest count when
// the directory cannot be listed.
std::uint64_t pending_count(const std::filesystem::path& directory);

// The source path reduced to a fixed shape, or "unknown.cc".
std::string sanitize_source_path(std::string_view path);

}  // namespace vantrel_types::crash
