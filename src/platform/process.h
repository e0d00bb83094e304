// DOS process services as the show sees them: ending the process, printing
// to the console, and running a batch file through the command interpreter.
#pragma once

namespace vemo::platform {

// The directory of the run's own programs (vemo.exe, vemo-cmd), which the
// host names for the processes of a run. The command interpreter looks
// there after the current directory and before PATH: unlike PATH it takes
// a directory whose name holds a colon.
constexpr const char* kProgramDirEnv = "VEMO_PROGRAM_DIR";

// The start of vemo.exe on this platform, before the program itself. Inside
// a run (a device named in the environment) it returns at once. Started by
// hand outside one, as a user starts the show on DOS, the program cannot be
// seen or heard alone: it hands itself to the host, vemo-play, for its own
// directory (exec; its arguments go on to the program), so that the user
// sees and hears the show as "vemo-play -C DIR" gives it. Where no
// vemo-play can be found (beside the program, in the build or installed
// tree it belongs to, then on PATH) it says in one line how to start the
// show and ends with status 1.
void enter_run(int argc, char** argv);

// Ends the process with the given status after flushing standard output.
// Tests can replace the way a process ends (see set_exit_handler); the show's
// behaviour up to the call is the same either way.
[[noreturn]] void end_process(int status);

// A handler that end_process calls instead of exiting. It must not return:
// tests make it throw (ProcessEnded in testkit) or longjmp. Null restores
// the normal exit.
using ExitHandler = void (*)(int status);
void set_exit_handler(ExitHandler handler);

// Writes a text of code page 437 bytes to standard output as UTF-8, so that
// "Nou mem\x94ri" reads as on the PC. Returns nothing; a failed write is
// ignored, as DOS did.
void console_write(const char* cp437);

// Converts one code page 437 byte to its Unicode code point.
char32_t cp437_to_unicode(unsigned char byte);

// Runs a batch file the way the DOS C library's system() does and waits for
// it: "$COMSPEC /c FILE" when COMSPEC is set, otherwise our own command
// interpreter installed beside the running executable. Returns its exit
// status, or -1 when it could not be started.
int run_batch_file(const char* file);

}  // namespace vemo::platform
