// Shared helpers for the unit tests: byte vectors, temporary folders and
// reading test data files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvtest {

// Bytes from a hex text ("0a ff 10"; blanks are ignored).
std::vector<uint8_t> unhex(std::string_view hex);
// Lower-case hex of bytes, two digits per byte, no separators.
std::string hex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> bytes(std::string_view s);

// A fresh folder (mode 0700) removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a program (looked up on PATH) with an argument vector, in its own
// process group, and waits for it: its exit status, or -1 when it could not
// be started or did not exit normally.
int run_program(const std::vector<std::string>& argv);

// Whole file contents; the test fails when the file cannot be read.
std::string read_file(const std::filesystem::path& p);
// Writes the text as the whole file; the test fails when it cannot.
void write_file(const std::filesystem::path& p, std::string_view text);
// A file under testing/data.
std::filesystem::path data_path(std::string_view name);

// Sets (or, with none, removes) one environment variable for the length of
// a scope and restores the old state afterwards.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace orvtest
