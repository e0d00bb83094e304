// What a kit command writes, and what it reads from a stream.
//
// Every file is written beside its target under a name no one can guess,
// created exclusively, and takes the target's name only once it is whole:
// a failure, or SIGINT, SIGTERM or SIGHUP on the way, removes it and leaves
// the old file as it was. A command never writes over one of the files it
// reads (told by device and inode, whatever the names), nor under a name
// whose extension says it is a file of another kind. "-" is standard input
// or standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vemo::kit {

// What an output holds; its extension must not name anything else.
enum class OutputKind { pcx, fli, png, block_order, script, font, directory };

// Starts a command: no inputs noted, the files of an earlier command gone,
// and the signals that end a command set to remove what it half wrote.
void begin_command();
// Ends it: the private copy of standard input, if any, removed.
void end_command();

// Notes a file the command reads, so that nothing is written over it. A
// name that is not there is not noted (reading it fails on its own).
void note_input(const std::string& path);

// The name to read an input argument under: "-" is standard input, at most
// once a command: a file redirected there is read as /dev/stdin, a pipe is
// copied to a private file first (a picture or a font is read more than
// once), up to 1 GiB. Any other argument is itself. Either is noted.
std::string input_file(const std::string& argument);

// Refuses (with an Error) an output that is one of the noted inputs, or
// whose extension names a kind of file other than `kind`. Called before the
// work, and again by write_output when the file is written.
void check_output(const std::string& path, OutputKind kind);

// Writes `bytes` as the output `path` whole or not at all, after
// check_output; "-" writes them to standard output (never to a terminal).
void write_output(const std::string& path, const std::vector<uint8_t>& bytes, OutputKind kind);

// The writing alone, without the checks of a command's outputs: beside the
// target, exclusively, then renamed over it. Throws an Error naming `path`.
void write_whole_file(const std::string& path, const void* data, size_t size);

}  // namespace vemo::kit
