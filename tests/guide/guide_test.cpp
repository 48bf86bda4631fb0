// The README's guide, run as a reader would run it: every shell block of
// "A short guide", in order, in one scratch directory with the inputs the
// guide assumes, the programs of the build first on PATH. A block of `$ `
// lines runs each command on a terminal and compares what it shows with the
// lines under it (`...` stands for any lines; the rest of a shown prompt
// line after the program's own text is what the reader types); a ```sh
// block runs as one script. Every command must succeed. A block that needs
// what this machine or user lacks (root for sudo, a usable FUSE, a tool) is
// left out and named in the test's skip message.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "exe_builder.h"
#include "files.h"
#include "loop_device.h"
#include "mounts.h"
#include "process.h"
#include "terminal.h"
#include "y8fs_format.h"

using namespace y8test;
namespace fs = std::filesystem;

namespace {

struct Command {
    std::string line;                   // as typed after "$ "
    std::vector<std::string> expected;  // the lines shown under it
};

struct Block {
    std::string heading;  // the ### heading it stands under
    int line = 0;         // of its opening fence in the README
    bool script = false;  // a ```sh block: one script, output not shown
    std::string text;     // a script's lines
    std::vector<Command> commands;
    bool pending = false;  // fenced "``` pending": shown, skipped until the programs do what it shows
};

// The lines of a text, without the empty ones at its end (which a block
// cannot show).
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// The shell blocks between "## A short guide" and the next "## " heading.
std::vector<Block> guide_blocks(const std::string& readme) {
    std::vector<Block> blocks;
    const std::vector<std::string> lines = lines_of(readme);
    bool in_guide = false;
    std::string heading;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.starts_with("## ")) {
            in_guide = line == "## A short guide";
            continue;
        }
        if (!in_guide) continue;
        if (line.starts_with("### ")) heading = line.substr(4);
        if (!line.starts_with("```")) continue;
        const std::string info = line.substr(3);
        Block block{heading, static_cast<int>(i + 1), info == "sh", "", {}};
        // A block of what the programs are about to do, not yet run.
        block.pending = info == " pending";
        for (++i; i < lines.size() && !lines[i].starts_with("```"); ++i) {
            if (block.script) {
                block.text += lines[i] + "\n";
            } else if (lines[i].starts_with("$ ")) {
                block.commands.push_back({lines[i].substr(2), {}});
            } else if (!block.commands.empty()) {
                block.commands.back().expected.push_back(lines[i]);
            }
        }
        for (Command& c : block.commands) {
            while (!c.expected.empty() && c.expected.back().empty()) c.expected.pop_back();
        }
        if (block.script || ((info.empty() || block.pending) && !block.commands.empty())) blocks.push_back(block);
    }
    return blocks;
}

// What a terminal shows, as lines: without the carriage returns of its line
// ends and without colour sequences.
std::string plain(std::string_view shown) {
    std::string out;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '\r') continue;
        if (shown[i] == '\x1b' && i + 1 < shown.size() && shown[i + 1] == '[') {
            i += 2;
            while (i < shown.size() && !(shown[i] >= '@' && shown[i] <= '~')) ++i;
            continue;
        }
        out += shown[i];
    }
    return out;
}

// Whether `got` matches `expected`, where a "..." line stands for any lines.
bool matches(const std::vector<std::string>& expected, std::size_t e, const std::vector<std::string>& got,
             std::size_t g) {
    if (e == expected.size()) return g == got.size();
    if (expected[e] == "...") {
        for (std::size_t skip = g; skip <= got.size(); ++skip) {
            if (matches(expected, e + 1, got, skip)) return true;
        }
        return false;
    }
    return g < got.size() && got[g] == expected[e] && matches(expected, e + 1, got, g + 1);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::string quoted(const std::string& word) {
    std::string q = "'";
    for (const char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The words that start the commands of a shell line: its programs.
std::vector<std::string> programs_of(const std::string& text) {
    std::vector<std::string> programs;
    std::string rest = text;
    for (const char* separator : {"&&", "||", "|", ";", "$(", "\n"}) {
        for (std::size_t at = 0; (at = rest.find(separator, at)) != std::string::npos;)
            rest.replace(at, std::string_view(separator).size(), "\x01");
    }
    std::istringstream parts(rest);
    for (std::string part; std::getline(parts, part, '\x01');) {
        // Past the variable settings and the words that run a program.
        std::istringstream words(part);
        std::string program;
        for (std::string word; words >> word;) {
            if (word.find('=') != std::string::npos || word == "sudo" || word == "exec") continue;
            program = word;
            break;
        }
        if (!program.empty() && program[0] != '#' && program[0] != ')') programs.push_back(program);
    }
    return programs;
}

class Guide : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(work.path.empty());
        ASSERT_FALSE(state.path.empty());
        make_inputs();
        // A user's own shell: the build's programs first, no stray settings.
        path = std::string(Y8_BIN_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        // Root runs the guide's sudo lines as they stand, with or without sudo.
        if (::geteuid() == 0 && find_tool("sudo").empty()) {
            write_file(state.path + "/sudo", "#!/bin/sh\nexec \"$@\"\n");
            ASSERT_EQ(::chmod((state.path + "/sudo").c_str(), 0755), 0);
            path = state.path + ":" + path;
        }
        write_file(state.path + "/env", "");
        write_file(state.path + "/cwd", work.path + "\n");
    }
    void TearDown() override {
        // A mount that a failed block left behind.
        if (is_mounted(work.path + "/mnt")) (void)run_shell("fusermount3 -u " + quoted(work.path + "/mnt"));
    }

    // The inputs the guide names, in the scratch directory.
    void make_inputs() {
        const std::string& w = work.path;
        write_file(w + "/hello.txt", "Hello from the host side.\n");
        write_file(w + "/clip.bin", sample_bytes(300000, 1));
        write_file(w + "/kernel.bin", sample_bytes(40000, 2));
        fs::create_directory(w + "/files");
        write_file(w + "/files/boot.cfg", "timeout 5\n");
        write_file(w + "/files/logo.bmp", sample_bytes(65536, 3));
        write_file(w + "/files/system.bin", sample_bytes(434464, 4));
        fs::create_directory(w + "/os");
        // A boot sector's start: the jump, the signature and the version.
        std::vector<std::uint8_t> boot = {0xEB, 0x2E, 0x90, 0, 0, 0, 0, 0};
        boot.insert(boot.end(), y8fs::signature.begin(), y8fs::signature.end());
        boot.insert(boot.end(), y8fs::version.begin(), y8fs::version.end());
        boot.resize(52, 0x90);
        write_file(w + "/os/BOOT.y8s", boot);
        write_file(w + "/os/SYSTEM16.y8s", sample_bytes(3000, 6));
        write_file(w + "/os/SYSTEM32.y8s", sample_bytes(7000, 7));
        fs::create_directory(w + "/apps");
        write_file(w + "/apps/CLOCK.APP", sample_bytes(1000, 8));
        write_file(w + "/apps/EDIT.APP", sample_bytes(1500, 9));
        write_file(w + "/README.TXT", "Files of the Y8_OS boot floppy.\r\n");
        write_file(w + "/DATA.BIN", sample_bytes(1200, 10));
        const Exe exe = build_exe(
            {.sections = {{".text", pattern(0x300, 1), 0, code_flags}, {".data", pattern(0x80, 2), 0, data_flags}}});
        write_file(w + "/hello.exe", exe.bytes);
    }

    // Why the block cannot run here, or empty.
    std::string unavailable(const Block& block) const {
        std::string text = block.text;
        for (const Command& c : block.commands) text += c.line + "\n";
        if (block.pending) return "marked pending: what the programs do not do yet";
        if (text.find("sudo ") != std::string::npos && ::geteuid() != 0) return "needs root";
        std::set<std::string> missing;
        for (const std::string& program : programs_of(text)) {
            if (program.find('/') != std::string::npos) continue;
            // Found where Debian puts it, /usr/sbin and /sbin too: a block may
            // name them (an ordinary user's PATH lacks them).
            const RunResult found = run_shell("command -v " + quoted(program),
                                              {.env = {{"PATH", path + ":/usr/sbin:/sbin"}}});
            if (found.status != 0) missing.insert(program);
        }
        if (!missing.empty()) {
            std::string names;
            for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
            return "needs " + names + " (not found)";
        }
        if (text.find("volmount ") != std::string::npos) return fuse_unavailable();
        return "";
    }

    // The shell line that runs `command` where the commands before it left
    // the directory and the exported variables, and records both after it.
    std::string wrapped(const std::string& command) const {
        const std::string s = state.path;
        return "cd \"$(cat " + quoted(s + "/cwd") + ")\" && . " + quoted(s + "/env") + "\n" + command +
               "\nstatus=$?; export -p >" + quoted(s + "/env") + "; pwd >" + quoted(s + "/cwd") + "; exit $status\n";
    }
    RunOptions options() const {
        return {.env = {{"PATH", path}, {"LC_ALL", "C"}, {"TERM", "dumb"}},
                .unset_env = {"SOURCE_DATE_EPOCH", "Y8_DRIVE_A", "NO_COLOR", "TZ"},
                .cwd = work.path};
    }

    // Runs one `$ ` command on a terminal, typing the answers its shown
    // lines hold; what it showed, as lines.
    std::vector<std::string> run_on_terminal(const Command& command, int& status) const {
        TerminalRun terminal("/bin/bash", {"--noprofile", "--norc", "-c", wrapped(command.line)}, options());
        std::set<std::size_t> answered;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        status = -1;
        while (terminal.started()) {
            (void)terminal.wait_for("\x01", 100);  // reads what arrives for a moment
            if ((status = terminal.wait_exit(0)) >= 0) break;
            if (std::chrono::steady_clock::now() > deadline) break;
            const std::string shown = plain(terminal.shown());
            const std::string last = shown.substr(shown.rfind('\n') == std::string::npos ? 0 : shown.rfind('\n') + 1);
            if (last.empty()) continue;
            // A prompt: the program's text, then a word the reader types.
            for (std::size_t i = 0; i < command.expected.size(); ++i) {
                const std::string& line = command.expected[i];
                if (answered.contains(i) || !line.starts_with(last) || line.size() == last.size()) continue;
                const std::string typed = line.substr(last.size());
                const bool word = typed.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
                                  std::string::npos;
                if (!word || (last.back() != ':' && last.back() != '?' && last.back() != ' ')) continue;
                terminal.type(typed + "\n");
                answered.insert(i);
                break;
            }
        }
        return lines_of(plain(terminal.shown()));
    }

    TempDir work;   // the reader's directory
    TempDir state;  // the shell's state between commands, out of the reader's sight
    std::string path;
};

TEST_F(Guide, EveryBlockRunsAsShown) {
    const std::vector<Block> blocks = guide_blocks(read_text(std::string(Y8_SOURCE_DIR) + "/README.md"));
    ASSERT_FALSE(blocks.empty()) << "no shell blocks under \"## A short guide\"";
    std::string left_out;
    for (const Block& block : blocks) {
        const std::string where = "README.md:" + std::to_string(block.line) + " (" + block.heading + ")";
        SCOPED_TRACE(where);
        if (const std::string reason = unavailable(block); !reason.empty()) {
            left_out += (left_out.empty() ? "" : "; ") + where + ": " + reason;
            continue;
        }
        if (block.script) {
            const RunResult r = run("/bin/bash", {"--noprofile", "--norc", "-e", "-c", wrapped(block.text)}, options());
            EXPECT_EQ(r.status, 0) << block.text << r.out << r.err;
            continue;
        }
        for (const Command& command : block.commands) {
            int status = -1;
            const std::vector<std::string> shown = run_on_terminal(command, status);
            EXPECT_EQ(status, 0) << "$ " << command.line << "\n" << joined(shown);
            EXPECT_TRUE(matches(command.expected, 0, shown, 0)) << "$ " << command.line << "\nshown:\n"
                                                                << joined(shown) << "README:\n"
                                                                << joined(command.expected);
        }
    }
    if (!left_out.empty() && !HasFailure()) GTEST_SKIP() << "blocks left out: " << left_out;
}

}  // namespace
