// Reading the programs' JSON reports in tests with an independent parser:
// python3's json module, strict (no control bytes inside strings, the
// input decoded as UTF-8 and refused when it is not).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace y8test {

// The report flattened into one line per value, "<path>=<value>": paths
// join keys and array indices with '.', values are as Python's json.dumps
// writes them (strings quoted, every character outside ASCII as \uXXXX),
// an array also gives "<path>.length", an empty object "<path>={}".
// `error` is python's complaint when the text is not valid JSON. Nothing
// when python3 cannot be run (the caller skips, saying so).
struct FlatJson {
    std::map<std::string, std::string> values;
    std::string lines;  // the same, in document order
    std::string error;  // empty when the text parsed
};
[[nodiscard]] std::optional<FlatJson> flatten_json(const std::string& text);

}  // namespace y8test
