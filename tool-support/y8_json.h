// Writing JSON for the programs' machine-readable reports: strings of
// arbitrary stored bytes, and a report of any size handed to its file in
// blocks as it is made, so that a table of a million entries is streamed,
// not held.
//
// The rule for bytes (the manual pages state it): a string keeps every
// well-formed UTF-8 sequence as it is; '"', '\' and the control bytes 0x00
// to 0x1F and 0x7F are escaped (\" \\ \b \f \n \r \t, else \u00XX), and so
// are the control characters U+0080 to U+009F (\u0080 to \u009f); every
// byte that is not part of a well-formed sequence becomes \u00XX with XX
// its value. The output is thus valid UTF-8 and valid JSON for any input,
// and the reports add the exact bytes in hex (y8_json_hex) wherever a
// string was not UTF-8, so that nothing is lost.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
[[nodiscard]] bool y8_json_is_utf8(std::string_view bytes);

// Appends `bytes` to `out` as a JSON string, quotes included, by the rule above.
void y8_json_string(std::string& out, std::string_view bytes);

// Appends `bytes` to `out` as a JSON string of two lower-case hex digits per byte.
void y8_json_hex(std::string& out, std::string_view bytes);

// Appends the number in decimal.
void y8_json_number(std::string& out, std::uint64_t number);
void y8_json_signed(std::string& out, std::int64_t number);

// Appends the seconds since 1970-01-01 00:00 UTC, within the range of a
// signed 32-bit time, as a JSON string in ISO 8601 UTC, "2023-11-14T22:13:20Z".
void y8_json_utc_time(std::string& out, std::int64_t seconds);

// A report on its way to `file`: `text` is what is made and not yet
// written; `write_error` the errno of the first write that failed.
struct y8_json_out {
    std::FILE* file;
    std::string text;
    int write_error = 0;
};

// Hands what is made to the file once it holds a block (1 MiB), or, with
// `at_end`, all of it, flushing the file.
void y8_json_flush(y8_json_out& out, bool at_end);
