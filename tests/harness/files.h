// Whole host files for the tests: inputs they make, outputs they read back.
// A failure throws, which fails the test that asked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace y8test {

void write_file(const std::string& path, std::span<const std::uint8_t> bytes);
void write_file(const std::string& path, std::string_view bytes);
[[nodiscard]] std::vector<std::uint8_t> read_file(const std::string& path);
[[nodiscard]] std::string read_text(const std::string& path);
// `size` bytes of a pattern that `seed` varies, none of them zero: content
// that a test can tell from blank or stale sectors.
[[nodiscard]] std::string sample_bytes(std::size_t size, int seed = 0);
// Nothing for a file that cannot be opened.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> load_file(const std::string& path);

// The path with every symbolic link resolved (as /proc names an open file).
[[nodiscard]] std::string real_path(const std::string& path);
// The names in a directory, sorted, without "." and "..".
[[nodiscard]] std::vector<std::string> entries_of(const std::string& directory);

}  // namespace y8test
