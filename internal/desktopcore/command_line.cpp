/*
 * Turns the core's argument list into a CommandLine. It starts from the default server and stops
 * at the first help flag, error or non-option. Usage builds the matching help text.
 */
#include "internal/desktopcore/command_line.h"

namespace desktopcore {

CommandLine ParseCommandLine(const std::vector<std::string> &args, const std::string &defaultServer)
{
    CommandLine out;
    out.server = defaultServer;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // An empty argument, a single character or any text not starting with a dash is the first
        // non-option.
        if (arg.size() < 2 || arg[0] != '-' || arg == "-")
            break; // the first non-option ends the options
        if (arg == "--")
            break;
        // One or two dashes are stripped. "---server" leaves "-server", which the next check
        // rejects as bad syntax.
        std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            out.error = "bad flag syntax: " + arg;
            return out;
        }
        std::string value;
        bool hasValue = false;
        // Splits at the first '='. "-client=" gives an empty value that still counts as given, so
        // the next argument is not consumed.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        // Help returns at once; a server set by an earlier flag stays in the result.
        if (name == "h" || name == "help") {
            out.help = true;
            return out;
        }
        if (name != "server" && name != "client") {
            out.error = "flag provided but not defined: -" + name;
            return out;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                out.error = "flag needs an argument: -" + name;
                return out;
            }
            // The next argument is taken whatever it looks like, and i skips past it, so "--server
            // --client" sets the server to "--client".
            value = args[++i];
        }
        (name == "server" ? out.server : out.client) = value;
    }
    return out;
}

std::string Usage(const std::string &program)
{
    return "Usage of " + program
        + ":\n"
          "  -client string\n"
          "    \tpinned native controller executable\n"
          "  -server string\n"
          "    \tHTTPS server origin\n";
}

} // namespace desktopcore
