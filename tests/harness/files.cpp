/*
 * Moves whole files between disk and memory and makes test content. The reading functions that
 * throw are built on load_file, which reports a failed open by an empty optional instead.
 */
#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace y8test {

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings out errors still held in the buffer, which the destructor would
    // swallow; a failed open also ends up here, as the stream is already in a failed state.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::optional<std::vector<std::uint8_t>> bytes = load_file(path);
    if (!bytes) throw std::runtime_error("cannot read " + path);
    return *bytes;
}

std::string read_text(const std::string& path) {
    const std::vector<std::uint8_t> bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

std::string sample_bytes(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The remainder is 0 to 250, so the bytes run from 1 to 251. As 251 does not divide 512,
        // successive sectors differ: with seed 0 the first starts with 1, the second with 71.
        // Seeds that differ by a multiple of 251 give the same bytes.
        bytes[i] = static_cast<char>(1 + (i * 7 + static_cast<std::size_t>(seed)) % 251);
    }
    return bytes;
}

std::optional<std::vector<std::uint8_t>> load_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string real_path(const std::string& path) {
    // Given a null buffer, realpath allocates the result, which must be freed after the copy.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) throw std::runtime_error("realpath " + path + ": " + std::strerror(errno));
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::vector<std::string> entries_of(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order, so sorting lets tests compare lists directly.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace y8test
