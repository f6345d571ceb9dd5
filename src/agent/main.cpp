/*
 * Parses the command line without the program name, then runs the agent.
 */
#include <string_view>
#include <vector>

#include "agent/startup.hpp"

int main(int argc, char* argv[]) {
    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    ostrel::agent::handle_command_line(arguments);
    ostrel::agent::run();
}
