// Keyboard and console on Linux: standard input and standard output.
//
// On a terminal, keys are read one by one without echo and without waiting
// for Enter, and the terminal's modes are put back when the program ends,
// also by ESC or by a signal. ESC followed at once by further bytes is a
// cursor or function key and reads as two keys, 0 and a code. Colours are
// ANSI sequences on a terminal when NO_COLOR is not set.
//
// Not on a terminal (a pipe or a file), every byte is one key, nothing is
// typed ahead, and the end of the input reads as ESC: a script that runs out
// of answers cancels instead of hanging.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dos_services.h"

namespace {

constexpr std::uint8_t esc = 27;
constexpr int sequence_gap_ms = 50;  // bytes of one key arrive closer together than this

struct Terminal {
    bool started = false;
    bool keyboard_is_terminal = false;
    bool console_is_terminal = false;
    bool colours = false;
    int pending = -1;  // the second code of an extended key, or a key read ahead

    // Put back when the program ends: at exit by the destructor, on a signal by its handler.
    struct termios saved {};
    volatile std::sig_atomic_t modes_changed = 0;
    volatile std::sig_atomic_t colour_changed = 0;

    ~Terminal() { Restore(); }
    void Restore() const;
};

Terminal terminal;

constexpr char reset_attributes[] = "\x1b[0m";

// The first failure to write console text, an errno value; 0 while none.
int console_error = 0;

// False when not everything could be written; errno says why.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void ToConsole(std::string_view text) {
    if (!WriteAll(STDOUT_FILENO, text.data(), text.size()) && console_error == 0) console_error = errno;
}

// Only async-signal-safe calls: it also runs in the signal handler.
void Terminal::Restore() const {
    if (modes_changed) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (colour_changed) (void)WriteAll(STDOUT_FILENO, reset_attributes, sizeof reset_attributes - 1);
}

void EnterKeyMode() {
    struct termios keys = terminal.saved;
    keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0) terminal.modes_changed = 1;
}

constexpr int end_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void OnEndSignal(int signal) {
    terminal.Restore();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Ctrl-Z: the shell gets its terminal back while the program is stopped.
void OnStopSignal(int signal) {
    terminal.Restore();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::signal(signal, OnStopSignal);  // continued
    EnterKeyMode();
}

// A signal that the program was started to ignore stays ignored.
void Catch(int signal, void (*handler)(int)) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    std::signal(signal, handler);
}

void Start() {
    if (terminal.started) return;
    terminal.started = true;
    terminal.console_is_terminal = ::isatty(STDOUT_FILENO) == 1;
    terminal.colours = terminal.console_is_terminal && std::getenv("NO_COLOR") == nullptr;
    terminal.keyboard_is_terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &terminal.saved) == 0;
    if (terminal.keyboard_is_terminal || terminal.colours) {
        for (const int s : end_signals) Catch(s, OnEndSignal);
        Catch(SIGTSTP, OnStopSignal);
    }
    if (terminal.keyboard_is_terminal) EnterKeyMode();
}

// The next byte of input: -1 when none came within `timeout_ms` (-1: wait
// without limit), -2 at the end of the input or on an error.
int NextByte(int timeout_ms) {
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return -1;
        unsigned char byte = 0;
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        return n == 1 ? byte : -2;
    }
}

// The code that follows the 0 of an extended key, from the rest of its
// escape sequence (BIOS scan codes where the key has one). Never ESC.
int ExtendedCode(int first) {
    if (first != '[' && first != 'O') return first;  // Alt and a key
    std::string parameters;
    int final = -1;
    for (;;) {
        const int b = NextByte(sequence_gap_ms);
        if (b < 0) return first;
        if (first == '[' && b >= 0x20 && b <= 0x3F) {
            parameters += static_cast<char>(b);
            continue;
        }
        final = b;
        break;
    }
    switch (final) {
        case 'A':
            return 72;  // up
        case 'B':
            return 80;  // down
        case 'C':
            return 77;  // right
        case 'D':
            return 75;  // left
        case 'H':
            return 71;  // home
        case 'F':
            return 79;  // end
        case 'P':
        case 'Q':
        case 'R':
        case 'S':
            return 59 + final - 'P';  // F1-F4
        case '~':
            break;
        default:
            return final == esc ? first : final;
    }
    const int number = std::atoi(parameters.c_str());
    switch (number) {
        case 1:
        case 7:
            return 71;
        case 2:
            return 82;  // insert
        case 3:
            return 83;  // delete
        case 4:
        case 8:
            return 79;
        case 5:
            return 73;  // page up
        case 6:
            return 81;  // page down
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
            return 59 + number - 11;  // F1-F5
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
            return 64 + number - 17;  // F6-F10
        case 23:
            return 133;  // F11
        case 24:
            return 134;  // F12
        default:
            return '~';
    }
}

void TerminalSequence(std::string_view sequence, bool colour) {
    if (!(colour ? terminal.colours : terminal.console_is_terminal)) return;
    terminal.colour_changed = 1;
    ToConsole(sequence);
}

}  // namespace

void StartServices() { Start(); }

bool KeyAvailable() {
    Start();
    if (terminal.pending >= 0) return true;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    // The end of the input counts as a key: it reads as ESC.
    return ::poll(&in, 1, 0) > 0;
}

void WaitKeyAvailable() {
    Start();
    if (terminal.pending >= 0) return;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    while (::poll(&in, 1, -1) < 0 && errno == EINTR) {
    }
}

std::uint8_t ReadKey() {
    Start();
    if (terminal.pending >= 0) {
        const int key = terminal.pending;
        terminal.pending = -1;
        return static_cast<std::uint8_t>(key);
    }
    const int b = NextByte(-1);
    if (b < 0) return esc;
    if (b != esc || !terminal.keyboard_is_terminal) return static_cast<std::uint8_t>(b);
    const int next = NextByte(sequence_gap_ms);
    if (next == -1 || next == -2) return esc;  // ESC pressed alone
    if (next == esc) {                         // ESC twice
        terminal.pending = esc;
        return esc;
    }
    terminal.pending = ExtendedCode(next);
    return 0;
}

void DiscardTypeahead() {
    Start();
    if (!terminal.keyboard_is_terminal) return;
    terminal.pending = -1;
    ::tcflush(STDIN_FILENO, TCIFLUSH);
}

// The keyboard repeat of a terminal belongs to the user's desktop, not to a program.
void SetTypematicRate(std::uint8_t, std::uint8_t) {}

void ConsoleWrite(std::string_view text) {
    Start();
    ToConsole(text);
}

bool ConsoleIsTerminal() {
    Start();
    return terminal.console_is_terminal;
}

void SetTextColour(std::uint8_t colour) {
    Start();
    // Text-mode colour order (blue before red) to ANSI order (red before blue).
    static constexpr int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    const int code = (colour & 8 ? 90 : 30) + ansi[colour & 7];
    TerminalSequence("\x1b[" + std::to_string(code) + "m", true);
}

void SetTextMode() {
    Start();
    TerminalSequence("\x1b[0m\x1b[2J\x1b[H", false);
}

void ClearScreen() {
    Start();
    TerminalSequence("\x1b[2J\x1b[H", false);
}

void SetVideoMode(std::uint8_t) {
    Start();
    TerminalSequence("\x1b[0m\x1b[2J\x1b[H", false);
}

void ErrorLine(std::string_view line) {
    std::string text(line);
    text += '\n';
    (void)WriteAll(STDERR_FILENO, text.data(), text.size());
}

void ProgramEnd(int status) {
    if (console_error != 0) {
        ErrorLine(std::string("cannot write to standard output: ") + std::strerror(console_error));
        if (status == 0) status = 1;
    }
    std::exit(status);  // the terminal is put back by its destructor
}
