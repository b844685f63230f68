#pragma once

// --help, --help-all and --version: prints the usual text and ends the process with status 0 before
// anything else happens (no display, no log, no lock, no installation). Returns for any other
// command line, whose arguments keep their old meaning.
void answerInformationOptions(int argc, char **argv);
