#include "json.h"

#include "process.h"

namespace y8test {

namespace {

// Flattens standard input; exit status 3 with the complaint when it is not JSON.
constexpr const char* flatten_script = R"(
import json, sys
def walk(path, value):
    if isinstance(value, dict):
        if not value:
            print(path + "={}")
        for key, item in value.items():
            walk(path + "." + key if path else key, item)
    elif isinstance(value, list):
        print(path + ".length=" + str(len(value)))
        for i, item in enumerate(value):
            walk(path + "." + str(i), item)
    else:
        print(path + "=" + json.dumps(value))
try:
    document = json.loads(sys.stdin.buffer.read())
except ValueError as e:
    sys.stdout.write(str(e))
    sys.exit(3)
walk("", document)
)";

}  // namespace

std::optional<FlatJson> flatten_json(const std::string& text) {
    if (run_shell("command -v python3 >/dev/null").status != 0) return std::nullopt;
    const RunResult r = run_shell("exec python3 -c \"$Y8_FLATTEN\"",
                                  {.input = text, .env = {{"Y8_FLATTEN", flatten_script}}});
    FlatJson flat;
    if (r.status != 0) {
        flat.error = r.out + r.err;
        if (flat.error.empty()) flat.error = "python3 ended with status " + std::to_string(r.status);
        return flat;
    }
    flat.lines = r.out;
    for (std::size_t at = 0; at < r.out.size();) {
        std::size_t end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        const std::string line = r.out.substr(at, end - at);
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) flat.values[line.substr(0, equals)] = line.substr(equals + 1);
        at = end + 1;
    }
    return flat;
}

}  // namespace y8test
