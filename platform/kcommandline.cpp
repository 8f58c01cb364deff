/*
 * Cuts a command line into arguments by walking it once with a single index. Both public functions
 * end in the same loop; one of them first takes the program name off the front under simpler rules
 * and passes on the position after it.
 */
#include "kplatform.h"

namespace {

bool isBlank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

// Appends the arguments that start at pos to out.
void splitArgumentsFrom(const std::wstring& line, std::size_t pos, std::vector<std::wstring>& out)
{
    const std::size_t end = line.size();
    for (;;) {
        while (pos < end && isBlank(line[pos])) {
            ++pos;
        }
        if (pos >= end) {
            return;
        }
        std::wstring arg;
        // Quotes flip this flag and are not copied: a"b c"d gives the single argument ab cd, and a
        // lone "" gives an empty argument, not none.
        bool quoted = false;
        while (pos < end) {
            const wchar_t c = line[pos];
            if (c == L'\\') {
                std::size_t count = 0;
                while (pos < end && line[pos] == L'\\') {
                    ++count;
                    ++pos;
                }
                if (pos < end && line[pos] == L'"') {
                    // With three backslashes, one is kept and the quote becomes literal. With two,
                    // one is kept and the quote stays unread, so the next pass handles it as a
                    // quoting mark.
                    arg.append(count / 2, L'\\');
                    if (count % 2 == 1) {
                        arg.push_back(L'"');
                        ++pos;
                    }
                } else {
                    arg.append(count, L'\\');
                }
            } else if (c == L'"') {
                // Quoting stays on after the pair: "a""b c" gives a"b c as one argument.
                if (quoted && pos + 1 < end && line[pos + 1] == L'"') {
                    arg.push_back(L'"');
                    pos += 2;
                } else {
                    quoted = !quoted;
                    ++pos;
                }
            } else if (isBlank(c) && !quoted) {
                break;
            } else {
                arg.push_back(c);
                ++pos;
            }
        }
        out.push_back(std::move(arg));
    }
}

}  // namespace

std::vector<std::wstring> splitWindowsCommandLine(const std::wstring& commandLine)
{
    std::vector<std::wstring> args;
    if (commandLine.empty()) {
        return args;
    }
    std::size_t pos = 0;
    if (commandLine[0] == L'"') {
        // The program name takes no escapes: paths end in backslashes on the system this mimics.
        const std::size_t close = commandLine.find(L'"', 1);
        // For "ab" c the closing quote is at 3, so the name is the two characters from 1 and the
        // rest starts at 4. Without a closing quote the name takes the whole line.
        const std::size_t stop = close == std::wstring::npos ? commandLine.size() : close;
        args.push_back(commandLine.substr(1, stop - 1));
        pos = close == std::wstring::npos ? stop : close + 1;
    } else {
        // A line that starts with a blank gives an empty program name.
        while (pos < commandLine.size() && !isBlank(commandLine[pos])) {
            ++pos;
        }
        args.push_back(commandLine.substr(0, pos));
    }
    splitArgumentsFrom(commandLine, pos, args);
    return args;
}

std::vector<std::wstring> splitWindowsArguments(const std::wstring& arguments)
{
    std::vector<std::wstring> args;
    splitArgumentsFrom(arguments, 0, args);
    return args;
}
