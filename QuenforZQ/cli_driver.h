#pragma once

// Runs the model from the command line's actions; the window is not shown.
int run_command_line(int argc, char** argv);
