/*
 * Writes messages to the output and error streams under one mutex, escaping each through
 * terminal_text. A progress line drawn with draw_open_line stays open until the next message ends
 * it with a line feed. The open-line calls do not lock, so their caller holds mutex(). prompt
 * reads input after releasing the lock.
 */
#include "cli/console.hpp"

#include <cstdlib>
#include <istream>
#include <ostream>
#include <string>

#include "core/os.hpp"
#include "core/text.hpp"

namespace ssd {

Console::Console(std::istream& in, std::ostream& out, std::ostream& err, bool colour)
    : in_(in), out_(out), err_(err), colour_(colour) {}

void Console::leave_open_line() {
    // Without this line feed, the next message would continue on the same line as the progress
    // text.
    if (!open_line_) return;
    open_line_ = false;
    out_ << '\n';
}

void Console::line(std::string_view text) {
    std::lock_guard lock(mutex_);
    leave_open_line();
    out_ << terminal_text(text) << '\n';
    out_.flush();
}

namespace {
template <typename Print>
void each_line(std::string_view text, Print print) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        print(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}
}  // namespace

void Console::lines(std::string_view text) {
    // Each line takes the lock on its own, so messages from other threads may fall between the
    // lines.
    each_line(text, [this](std::string_view l) { line(l); });
}

void Console::error_lines(std::string_view text) {
    each_line(text, [this](std::string_view l) { error_line(l); });
}

void Console::draw_open_line(std::string_view text) {
    out_ << '\r' << text;
    out_.flush();
    open_line_ = true;
}

void Console::end_open_line() {
    leave_open_line();
    out_.flush();
}

void Console::coloured(const char* colour, std::string_view text) {
    std::lock_guard lock(mutex_);
    leave_open_line();
    if (colour_)
        out_ << colour << terminal_text(text) << RESET << '\n';
    else
        out_ << terminal_text(text) << '\n';
    out_.flush();
}

void Console::warn(std::string_view text) {
    coloured(BRIGHT_YELLOW, text);
}
void Console::alert(std::string_view text) {
    coloured(BRIGHT_RED, text);
}

void Console::error_line(std::string_view text) {
    std::lock_guard lock(mutex_);
    leave_open_line();
    // Pending output is flushed first, so that on a shared terminal the error appears after what
    // was printed before it.
    out_.flush();
    err_ << terminal_text(text) << '\n';
    err_.flush();
}

std::optional<std::string> Console::prompt(std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        leave_open_line();
        out_ << terminal_text(text);
        out_.flush();
    }
    // The lock is already released, so other messages can still print while the prompt waits for
    // input.
    std::string answer;
    for (;;) {
        const int c = in_.get();
        if (c == std::char_traits<char>::eof()) {
            // End of input after some bytes returns those bytes; only an empty read gives nullopt.
            if (answer.empty()) return std::nullopt;
            break;
        }
        if (c == '\n') break;
        answer.push_back(static_cast<char>(c));
        // Stops after PROMPT_MAX + 1 bytes (1025), and the rest of the line stays unread in the
        // stream.
        if (answer.size() > PROMPT_MAX) break;
    }
    return answer;
}

bool stdout_wants_colour() {
    if (const char* force = std::getenv("SSDFIELD_COLOR")) {
        const std::string v(force);
        // Only "always" and "never" decide here; any other value falls through to NO_COLOR and the
        // terminal check.
        if (v == "always") return true;
        if (v == "never") return false;
    }
    if (std::getenv("NO_COLOR")) return false;
    return os::stdout_is_colour_terminal();
}

void ignore_broken_pipe() {
    os::ignore_broken_pipe();
}

}  // namespace ssd
