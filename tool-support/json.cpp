#include <cerrno>
#include <charconv>

#include "y8_json.h"

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence at the start of `bytes`, or
// 0 when its first byte begins none.
std::size_t sequence_length(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;   // the range of the second byte, narrowed where
    unsigned char high = 0xBF;  // the lead alone would allow overlongs, surrogates or too much
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (bytes.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

void add_u00(std::string& out, unsigned char byte) {
    out += "\\u00";
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 0xF];
}

}  // namespace

bool y8_json_is_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = sequence_length(bytes.substr(i));
        if (length == 0) return false;
        i += length;
    }
    return true;
}

void y8_json_string(std::string& out, std::string_view bytes) {
    out += '"';
    for (std::size_t i = 0; i < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        switch (byte) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            default:
                break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            add_u00(out, byte);
            ++i;
            continue;
        }
        const std::size_t length = sequence_length(bytes.substr(i));
        if (length == 0) {
            add_u00(out, byte);
            ++i;
            continue;
        }
        // The control characters U+0080 to U+009F as their code points: a
        // terminal that shows the report must not take them as commands.
        if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) < 0xA0) {
            add_u00(out, static_cast<unsigned char>(bytes[i + 1]));
            i += 2;
            continue;
        }
        out.append(bytes.substr(i, length));
        i += length;
    }
    out += '"';
}

void y8_json_hex(std::string& out, std::string_view bytes) {
    out += '"';
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += hex_digits[byte >> 4];
        out += hex_digits[byte & 0xF];
    }
    out += '"';
}

void y8_json_number(std::string& out, std::uint64_t number) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

void y8_json_signed(std::string& out, std::int64_t number) {
    char digits[21];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

void y8_json_utc_time(std::string& out, std::int64_t seconds) {
    // The civil date of a day count, as the proleptic Gregorian calendar has
    // it: a listing of a million entries asks this a million times, which
    // the C library's conversion through struct tm makes slow.
    const std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    const std::int64_t second_of_day = seconds - days * 86400;
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_index = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    // "YYYY-MM-DDTHH:MM:SSZ": a signed 32-bit time stays within the years
    // 1901 to 2038. The digits by hand, for the same reason as above.
    char text[] = "\"0000-00-00T00:00:00Z\"";
    const auto put = [&text](std::size_t at, std::int64_t value, std::size_t digits) {
        for (std::size_t i = digits; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
    };
    put(1, year, 4);
    put(6, month, 2);
    put(9, day, 2);
    put(12, second_of_day / 3600, 2);
    put(15, second_of_day / 60 % 60, 2);
    put(18, second_of_day % 60, 2);
    out.append(text, sizeof text - 1);
}

void y8_json_flush(y8_json_out& out, bool at_end) {
    constexpr std::size_t block = std::size_t{1} << 20;
    if (!out.text.empty() && (at_end || out.text.size() >= block)) {
        if (std::fwrite(out.text.data(), 1, out.text.size(), out.file) != out.text.size() && out.write_error == 0) {
            out.write_error = errno;
        }
        out.text.clear();
    }
    if (at_end && std::fflush(out.file) != 0 && out.write_error == 0) out.write_error = errno;
}
