#pragma once
// Console output and input over streams: plain lines, bright yellow warnings, bright red
// failures (the colour reset after each message) and the one-line prompt.
//
// Messages carry text from drives, bundles, reports and the command line: every message is
// printed with its control characters escaped (terminal_text), a line feed included, so that
// nothing it holds can move the cursor, recolour or erase what the console shows. The tool's
// own texts of several lines go through `lines` and `error_lines`.
#include <cstddef>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ssd {

class Console {
  public:
    Console(std::istream& in, std::ostream& out, std::ostream& err, bool colour);

    void line(std::string_view text);
    void warn(std::string_view text);        // bright yellow
    void alert(std::string_view text);       // bright red
    void error_line(std::string_view text);  // the error stream, no colour
    // The tool's own text of several lines (a help text), each line printed as by line() or
    // error_line().
    void lines(std::string_view text);
    void error_lines(std::string_view text);
    // Prints `text` (no line end) and reads one line; nullopt at end of input. At most
    // PROMPT_MAX bytes of the line are read: a longer answer returns PROMPT_MAX + 1 bytes (so
    // that it is no valid answer) and the rest is not read.
    std::optional<std::string> prompt(std::string_view text);
    static constexpr std::size_t PROMPT_MAX = 1024;

    // A line that is redrawn in place (the progress bar): `text` replaces the open line and
    // is left open. The next message starts on a line of its own; `end_open_line` ends it.
    // The caller holds mutex(), so that it can decide and draw in one step.
    void draw_open_line(std::string_view text);
    void end_open_line();

    std::ostream& out() { return out_; }
    std::mutex& mutex() { return mutex_; }
    bool colour() const { return colour_; }

    static constexpr const char* BRIGHT_YELLOW = "\x1b[93m";
    static constexpr const char* BRIGHT_RED = "\x1b[91m";
    static constexpr const char* RESET = "\x1b[0m";

  private:
    void coloured(const char* colour, std::string_view text);
    // Called with the lock held: ends an open line, so that a message starts on its own.
    void leave_open_line();
    std::istream& in_;
    std::ostream& out_;
    std::ostream& err_;
    bool colour_;
    bool open_line_ = false;
    std::mutex mutex_;
};

// True when colours should be used on the process's standard output.
bool stdout_wants_colour();

// A console that went away (a closed terminal, a reader that quit) must not end the program:
// writes to it then fail and are dropped instead of raising SIGPIPE. Called once at start.
void ignore_broken_pipe();

}  // namespace ssd
