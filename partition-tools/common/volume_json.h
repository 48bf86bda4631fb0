// The pieces of the partition tools' JSON reports that name the volume: its
// path and medium, its counters, and stored text fields.
#pragma once

#include <string>
#include <string_view>

#include "y8_json.h"
#include "y8fs.h"

namespace y8tools {

// ,"<key>":<value>
inline void add_json_field(std::string& json, std::string_view key, std::uint64_t value) {
    json += ",\"";
    json += key;
    json += "\":";
    y8_json_number(json, value);
}

// "<key>":<the bytes as a JSON string>, and when they are not UTF-8 also
// ,"<key>_hex":<the bytes exactly, in hex>.
inline void add_json_text(std::string& json, std::string_view key, std::string_view bytes) {
    json += '"';
    json += key;
    json += "\":";
    y8_json_string(json, bytes);
    if (!y8_json_is_utf8(bytes)) {
        json += ",\"";
        json += key;
        json += "_hex\":";
        y8_json_hex(json, bytes);
    }
}

// "volume":<path>,"medium":"image"|"partition"
inline void add_json_medium(std::string& json, const char* path, y8fs_kind kind) {
    add_json_text(json, "volume", path);
    json += kind == y8fs_kind::image ? ",\"medium\":\"image\"" : ",\"medium\":\"partition\"";
}

// add_json_medium, then ,"floppy":<bool>,"counters":{...} with the counters
// under the names the format gives them.
inline void add_json_volume(std::string& json, const char* path, y8fs_kind kind, const y8fs_volume& volume) {
    using namespace y8fs;
    const y8fs_counters& c = y8fs_volume_counters(volume);
    add_json_medium(json, path, kind);
    json += y8fs_is_floppy(volume) ? ",\"floppy\":true" : ",\"floppy\":false";
    json += ",\"counters\":{\"MaxObjects\":";
    y8_json_number(json, get(c, counter::MaxObjects));
    add_json_field(json, "CurObjects", get(c, counter::CurObjects));
    add_json_field(json, "MaxSectors", get(c, counter::MaxSectors));
    add_json_field(json, "FirstAvail", get(c, counter::FirstAvail));
    add_json_field(json, "Sys16Sectr", get(c, counter::Sys16Sectr));
    add_json_field(json, "Sys32Sectr", get(c, counter::Sys32Sectr));
    add_json_field(json, "FirstDataSector", get(c, counter::FirstDataSector));
    json += '}';
}

}  // namespace y8tools
