// The subcommands of vemokit. Each reads its files, builds or checks, and
// writes its output only when everything went well; nothing is printed on
// success unless asked for.
#include "cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "animation.h"
#include "blockorder.h"
#include "check.h"
#include "font.h"
#include "image.h"
#include "output.h"
#include "picture.h"
#include "preview.h"
#include "project.h"
#include "quantise.h"
#include "script.h"
#include "vemo_version.h"
#include "platform/process.h"
#include "web.h"

namespace vemo::kit {

namespace {

// A subcommand's command line, read with CLI11: the subcommand declares its
// options, then takes its positional arguments. An option not declared, a
// value missing, or too few or too many arguments is a UsageError in the
// kit's own words.
class Args {
 public:
  // Binds CLI11 to pos_ and, through the calls below, to variables of the subcommand. CLI11 keeps
  // references and fills them only when positionals() parses, so whatever is bound must stay alive
  // and in place until then, and its value means nothing before.
  explicit Args(std::vector<std::string> a) : a_(std::move(a)) {
    app_.set_help_flag();  // --help is answered before the subcommand runs
    // With extras allowed, CLI11 collects words it does not know instead of throwing.
    // positionals() then sorts them into unknown options and plain arguments, and words its own
    // message for the former.
    app_.allow_extras();
    // Options added from here on take this default: given twice, the last value counts, so --seed
    // 1 --seed 2 means 2. values() overrides it for options that collect.
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app_.add_option("arguments", pos_);
  }
  // -h or --help before any "--".
  bool wants_help() const { return given({"-h", "--help"}); }
  // Looks at the raw words, so it can be asked before any option is declared or parsed.
  bool wants_version() const { return given({"--version"}); }
  // The output of a command that writes one: -o FILE or --output FILE.
  void output(std::optional<std::string>& to) { app_.add_option("-o,--output", to); }
  // names like "-v,--verbose"
  void flag(const std::string& names, bool& to) { app_.add_flag(names, to)->disable_flag_override(); }
  // The optional stays empty when the option is not given. The subcommands rely on that to tell
  // "not given" from any value, and to apply their defaults or refuse combinations.
  void value(const std::string& name, std::optional<std::string>& to) { app_.add_option(name, to); }
  // An option that may be given again and again, one value each time.
  void values(const std::string& name, std::vector<std::string>& to) {
    // One value per occurrence: a vector option would otherwise go on taking the words that follow
    // it, and in "--colour 0=000000 IN" would swallow IN as a second colour. TakeAll replaces the
    // TakeLast default, which would keep only the last occurrence.
    app_.add_option(name, to)->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  // Runs the parse, so it is called once, after the options are declared and before any of their
  // variables is read. The bounds count all positional arguments, an output among them included;
  // where there is an output, inputs_and_output makes the finer check once it knows whether -o was
  // given.
  std::vector<std::string> positionals(size_t min, size_t max) {
    // CLI11's parse from a vector takes the words from its back, so they must be handed over in
    // reverse order.
    std::vector<std::string> reversed(a_.rbegin(), a_.rend());
    try {
      app_.parse(reversed);
    } catch (const CLI::ArgumentMismatch& e) {
      // CLI11's message starts with the option's name and a colon; only the part before the colon
      // is kept, so that "--seed: ..." becomes "--seed needs a value". ArgumentMismatch is itself
      // a ParseError, so its handler has to stand before the general one.
      std::string what = e.what();
      throw UsageError{what.substr(0, what.find(':')) + " needs a value"};
    } catch (const CLI::ParseError& e) {
      // The remaining parse errors keep CLI11's own text and change only their type, so that they
      // end as a usage error like the rest.
      throw UsageError{e.what()};
    }
    // A lone "-" is one character long and passes, since it stands for standard input or output;
    // anything longer that starts with a dash is taken for an option that was not declared.
    for (const std::string& extra : app_.remaining())
      if (extra.size() > 1 && extra[0] == '-') throw UsageError{"unknown option " + extra};
    std::vector<std::string> out = pos_;
    // What is left over here did not look like an option, so it counts as an argument too and
    // falls under the limits below. It goes behind the arguments CLI11 put into pos_.
    for (const std::string& extra : app_.remaining()) out.push_back(extra);
    if (out.size() < min) throw UsageError{"missing arguments"};
    if (out.size() > max) throw UsageError{"too many arguments"};
    return out;
  }

 private:
  // Compares whole words and knows nothing of which option takes a value, so a --help standing
  // where a value belongs still asks for help. Words after "--" are arguments and are not looked
  // at.
  bool given(std::initializer_list<const char*> names) const {
    for (const std::string& a : a_) {
      if (a == "--") break;
      for (const char* n : names)
        if (a == n) return true;
    }
    return false;
  }

  // The words as given, kept beside the parser because given() reads them before the parse.
  std::vector<std::string> a_;
  CLI::App app_;
  std::vector<std::string> pos_;
};

// The files a command reads and the one it writes. Every command takes its
// inputs as positional arguments and its output by -o FILE; without -o the
// output is the positional argument where the kit's first command lines put
// it (the first or the last), so that scripts written for them still work.
struct Io {
  // inputs and given run in parallel: inputs[i] is the path to open for the argument given[i].
  // Messages use given, so that the user sees the name typed.
  std::vector<std::string> inputs;  // as named to read them (see input_file)
  std::vector<std::string> given;   // as given, to name them to the user
  std::string output;
};
enum class OutputAt { first, last };
enum class Streams { yes, no };  // whether "-" may stand for standard input

// Splits the positional arguments into inputs and output. min_in and max_in count inputs alone.
// With -o every positional is an input; without it one of them, picked by `at`, is the output, so
// one more is needed. For picture (1 input) that accepts "IN -o OUT" and "IN OUT" but refuses "IN
// OUT -o OTHER" as too many.
Io inputs_and_output(std::vector<std::string> pos, const std::optional<std::string>& output, size_t min_in,
                     size_t max_in, OutputAt at, Streams streams = Streams::yes) {
  Io io;
  if (output) {
    if (output->empty()) throw UsageError{"-o needs a file name"};
    io.output = *output;
  } else {
    // Exactly as many arguments as the inputs need means that the output was forgotten, which
    // deserves a clearer message than a bare count. With min_in 0, as for font, this cannot apply:
    // no argument at all falls through to the next check, and a single one is the output.
    if (min_in > 0 && pos.size() == min_in) throw UsageError{"no output: name it with -o FILE"};
    if (pos.size() < min_in + 1) throw UsageError{"missing arguments"};
    io.output = at == OutputAt::first ? pos.front() : pos.back();
    // The output has to leave the list before the inputs are counted and opened below; otherwise
    // it would be read as one of them.
    pos.erase(at == OutputAt::first ? pos.begin() : pos.end() - 1);
  }
  // Both limits are checked again here because with -o nothing has been counted yet, and without
  // it only the lower bound has.
  if (pos.size() < min_in) throw UsageError{"missing arguments"};
  if (pos.size() > max_in) throw UsageError{"too many arguments"};
  for (const std::string& p : pos) {
    // Refused before input_file sees it: a command that works on a directory has no use for a
    // stream.
    if (p == "-" && streams == Streams::no) throw UsageError{"- (standard input) is no directory"};
    io.inputs.push_back(input_file(p));
  }
  // Moved only after the loop, which still reads the names; the order stays the same, so given
  // matches inputs index by index.
  io.given = std::move(pos);
  return io;
}

// Reads a whole decimal number between lo and hi, both included, or throws a UsageError naming the
// option. On overflow strtol returns the largest or smallest long, which the range check refuses
// as long as lo and hi lie inside those extremes.
long to_number(const std::string& option, const std::string& text, long lo, long hi) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // The empty text needs its own test, because strtol leaves end on the terminating zero there,
  // just as after a good number. A nonzero *end means that something was left over: "20px" stops
  // at the p.
  if (text.empty() || *end || v < lo || v > hi)
    throw UsageError{option + " wants a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                     ", not \"" + text + "\""};
  return v;
}

// The speed a show is watched at, as vemo-play's --speed takes it: vintage,
// native (no limit, 0) or screen accesses a retrace.
long vga_speed(const std::optional<std::string>& option) {
  // The result is the budget handed to the encoder and to the descriptions of an animation, in
  // accesses a retrace. 0 stands for no limit, which is why the numeric form starts at 1.
  std::string v = option.value_or("vintage");
  if (v == "vintage") return kVintageAccesses;
  if (v == "native") return 0;
  return to_number("--vga-speed", v, 1, 100000000);
}

// Asked of stderr and not stdout, since progress is not to end up in a log, and stdout may be
// carrying the output file.
bool stderr_is_terminal() { return isatty(2) != 0; }

// --fps F as the retraces a frame that come nearest to it.
uint16_t fps_option(const std::string& text) {
  char* end = nullptr;
  const double f = std::strtod(text.c_str(), &end);
  // The range is written as a negated "inside" test on purpose of NaN: strtod reads "nan" as a
  // number, every comparison with it is false, and the negation refuses it. A plain "f <= 0 || f >
  // 1000" would let it through.
  if (text.empty() || *end || !(f > 0 && f <= 1000)) throw UsageError{"--fps wants frames a second, above 0 and up to 1000"};
  return retraces_for_fps(f);
}

// DIR/NAME without a doubled slash, however DIR ends.
std::string join_path(const std::string& dir, const std::string& name) {
  // An empty directory gives the bare name, not "/name", which would point to the root. "pages/"
  // and "pages" both give "pages/page-001.png".
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// ---------------------------------------------------------------- picture

void warn_transparent(const char* command, const std::string& name) {
  std::fprintf(stderr, "vemokit %s: warning: %s has transparent parts: they are shown over black\n", command,
               name.c_str());
}

const char* kPictureHelp =
    "usage: vemokit picture [options] IN -o OUT.pcx\n"
    "       vemokit picture --decode IN.pcx -o OUT.png\n"
    "       (or the output after the input: vemokit picture IN OUT.pcx)\n"
    "\n"
    "Makes a show picture: a 320x200 PCX with a 256-colour palette, from any\n"
    "common image (PNG through libpng; JPEG, GIF, BMP and the rest through\n"
    "ffmpeg). A palette PNG of 320x200 keeps its own indices and palette;\n"
    "anything else is quantised to at most 256 colours with libimagequant,\n"
    "in the 6-bit precision of the VGA palette.\n"
    "\n"
    "options:\n"
    "  --fit              scale a picture of another size to fit the screen,\n"
    "                     with black borders (the screen is shown 4:3)\n"
    "  --crop             scale it to fill the screen and cut the rest off\n"
    "  --keep ENTRIES     leave these palette entries black and unused,\n"
    "                     e.g. 64-127 (N, A-B or a list like 0,16-31)\n"
    "  --fixed-palette F  take colours from F (a PCX, a palette PNG or a\n"
    "                     768-byte RGB file) and keep them at their index ...\n"
    "  --fixed ENTRIES    ... for these entries only (default: all 256)\n"
    "  --colour I=RRGGBB  fix entry I to this colour (may be repeated), e.g.\n"
    "                     --colour 0=000000 for a black index 0\n"
    "  --dither LEVEL     dithering from 0 (none) to 1 (full, the default)\n"
    "  --text             for the title: use only entries whose bit 2 is\n"
    "                     clear and give each entry i+4 a colour in contrast\n"
    "                     to entry i, so the text (drawn by flipping bit 2)\n"
    "                     can be read everywhere on the picture\n"
    "  --decode           decode a PCX to a palette PNG instead\n"
    "  -o, --output FILE  the file to write; - for standard output (IN may be\n"
    "                     - for standard input)\n"
    "  -h, --help         show this help\n";

// Reads 256 colours from one of three kinds of file, told apart by content and not by name: a PCX
// by its first byte, then a PNG, and last the raw form by its exact length. PNG files are opened a
// second time by path, so the path must come from input_file, which makes standard input readable
// more than once.
Palette read_palette_file(const std::string& given) {
  const std::string path = input_file(given);
  auto bytes = read_bytes(path);
  // 0x0A is the first byte of a PCX file and 128 bytes is the length of its header; a file no
  // longer than that cannot hold a picture.
  if (bytes.size() > 128 && bytes[0] == 0x0A) {
    DecodedPcx d = decode_pcx(bytes);
    if (!d.has_palette) throw Error(path + " has no 256-colour palette");
    return d.picture.palette;
  }
  if (is_png_file(path)) {
    LoadedImage img = load_image(path, Fit::none);
    if (!img.indexed) throw Error(path + " is not a palette PNG");
    return img.indexed->palette;
  }
  // 256 entries of three bytes each make 768. The raw form has no signature, so its length is all
  // there is to know it by, and it is tried last.
  if (bytes.size() == 768) {
    Palette p;
    std::copy(bytes.begin(), bytes.end(), p.begin());
    return p;
  }
  throw Error(path + " is not a palette (a PCX, a palette PNG or 768 bytes of RGB)");
}

// The palette options that pictures and animations share: entries kept
// free or fixed, chosen colours (--colour I=RRGGBB, as often as wanted),
// dithering.
struct PaletteArgs {
  // Left empty when not given; palette_options turns them into numbers and entry sets and reports
  // mistakes.
  std::optional<std::string> keep, fixed_file, fixed_entries, dither;
  std::vector<std::string> colours;
  // Registers this object's own members with args. It must therefore be made before
  // args.positionals() is called, and must not be copied or moved away in between, or the parse
  // would fill the wrong object.
  explicit PaletteArgs(Args& args) {
    args.value("--keep", keep);
    args.value("--fixed-palette", fixed_file);
    args.value("--fixed", fixed_entries);
    args.value("--dither", dither);
    args.values("--colour", colours);
  }
};

// Palette entries given on the command line: a mistake in them is one of
// the command line.
std::bitset<256> entries_option(const std::string& option, const std::string& text) {
  // parse_entries reports a mistake as an Error, which would end the command as a failure. Turned
  // into a UsageError it is told as a mistake of the command line, with the option's name in
  // front.
  try {
    return parse_entries(text);
  } catch (const Error& e) {
    throw UsageError{option + ": " + e.what()};
  }
}

// The quantiser's options from them (dithering by default as given).
QuantiseOptions palette_options(const PaletteArgs& a, float dither) {
  // Order matters here: --fixed-palette replaces the whole fixed palette, so it goes first, and
  // each --colour then overwrites a single entry of it. The dither argument is the command's own
  // default: picture passes 1, animation 0.
  QuantiseOptions q;
  q.dither = dither;
  if (a.keep) q.keep = entries_option("--keep", *a.keep);
  if (a.fixed_entries && !a.fixed_file) throw UsageError{"--fixed needs --fixed-palette"};
  if (a.fixed_file) {
    // Without --fixed all 256 bits are set, so that the whole palette of the file is kept at its
    // index.
    q.fixed = a.fixed_entries ? entries_option("--fixed", *a.fixed_entries) : std::bitset<256>().set();
    q.fixed_palette = read_palette_file(*a.fixed_file);
  }
  for (const std::string& v : a.colours) {
    unsigned i = 0, rgb = 0;
    char tail = 0;
    // Three tests together hold the form to ENTRY=RRGGBB. sscanf must fill exactly two fields; a
    // third means a character was left over. As %6x also accepts fewer digits, the length must be
    // the place of "=" plus 7: "0=000000" has "=" at 1 and length 8, while "0=fff" has length 5
    // and is refused.
    if (std::sscanf(v.c_str(), "%u=%6x%c", &i, &rgb, &tail) != 2 || i > 255 || v.size() != v.find('=') + 7)
      throw UsageError{"--colour wants ENTRY=RRGGBB, like 0=000000, not \"" + v + "\""};
    q.fixed.set(i);
    // Three bytes an entry, red first; the casts keep the low eight bits. For FF8000 the shifts
    // give FF, then FF80 cut to 80, then 00. Given twice for one entry, the later colour stands.
    q.fixed_palette[3 * i] = static_cast<uint8_t>(rgb >> 16);
    q.fixed_palette[3 * i + 1] = static_cast<uint8_t>(rgb >> 8);
    q.fixed_palette[3 * i + 2] = static_cast<uint8_t>(rgb);
  }
  if (a.dither) {
    char* end = nullptr;
    q.dither = std::strtof(a.dither->c_str(), &end);
    // Negated for the same reason as in fps_option: "nan" parses as a float and has to fail the
    // range test.
    if (a.dither->empty() || *end || !(q.dither >= 0 && q.dither <= 1)) throw UsageError{"--dither wants 0 to 1"};
  }
  return q;
}

// Two directions in one command. With --decode a PCX becomes a palette PNG and the function
// returns early; otherwise an image is loaded, brought to 320x200, given at most 256 colours and
// encoded. The options are declared first, then positionals() parses, and only then are the flags
// read.
int cmd_picture(Args& args) {
  bool decode = false, fit = false, crop = false, text = false;
  args.flag("--decode", decode);
  args.flag("--fit", fit);
  args.flag("--crop", crop);
  args.flag("--text", text);
  PaletteArgs palette(args);
  std::optional<std::string> out;
  args.output(out);
  Io io = inputs_and_output(args.positionals(1, 2), out, 1, 1, OutputAt::last);
  const std::string& in = io.inputs[0];
  const std::string& name = io.given[0];
  // Asked before anything is read or quantised, so that an unsuitable output name costs no work.
  // The kind depends on the direction.
  check_output(io.output, decode ? OutputKind::png : OutputKind::pcx);
  if (decode) {
    auto bytes = read_bytes(in);
    // An FLI or FLC file has its type in bytes 4 and 5, low byte first: 11 AF is AF11h (FLI), 12
    // AF is AF12h (FLC). It is caught here to point to the command that does decode it, instead of
    // failing as a bad PCX.
    if (bytes.size() >= 6 && bytes[5] == 0xAF && (bytes[4] == 0x11 || bytes[4] == 0x12))
      throw Error(name + " is an animation (" + (bytes[4] == 0x11 ? "FLI" : "FLC") +
                  "), not a picture: vemokit animation --decode turns it into PNGs");
    DecodedPcx d = decode_pcx(bytes);
    // Empty pixels are the sign that decoding failed, and front() relies on decode_pcx having
    // noted a reason in that case. If there are pixels the picture is written, whatever else was
    // noted; vemokit info lists those notes.
    if (d.picture.pixels.empty()) throw Error(name + ": " + d.problems.front());
    write_output(io.output, png_bytes(d.picture), OutputKind::png);
    return 0;
  }
  if (fit && crop) throw UsageError{"--fit and --crop exclude each other"};
  QuantiseOptions q = palette_options(palette, 1.0f);
  LoadedImage img = load_image(in, fit ? Fit::fit : crop ? Fit::crop : Fit::none);
  if (img.transparent) warn_transparent("picture", name);
  // Without --fit or --crop the image arrives here in its own size, so this is where a picture of
  // another size is turned away.
  if (img.rgba.width != kWidth || img.rgba.height != kHeight)
    throw Error(name + " is " + std::to_string(img.rgba.width) + "x" + std::to_string(img.rgba.height) +
                ", not 320x200: use --fit or --crop");
  IndexedImage picture;
  // Kept or fixed entries decide which index may hold which colour, and the image's own indices
  // know nothing of that. So either of them forces a new quantisation, even of a palette PNG that
  // could otherwise be taken over unchanged.
  bool reshape = q.keep.any() || q.fixed.any();
  // --text comes first because it needs colours in pairs, entry i and entry i+4, with bit 2 of i
  // clear: a pixel of index 3 under text becomes 3 xor 4 = 7. An image's own palette is not
  // arranged like that, so it is not kept here even when it has one.
  if (text) picture = quantise_for_text(img.rgba, q);
  else if (img.indexed && !reshape) picture = *img.indexed;
  else picture = quantise(img.rgba, q);
  write_output(io.output, encode_pcx(picture), OutputKind::pcx);
  return 0;
}

// ------------------------------------------------------------- blockorder

const char* kBlockOrderHelp =
    "usage: vemokit blockorder [--pattern P] [--seed N] -o OUT\n"
    "       (or the output alone: vemokit blockorder OUT)\n"
    "\n"
    "Makes the block order of the title dissolve: 1000 records of two bytes\n"
    "(column 0-39, row 0-24), every 8x8 block of the screen once.\n"
    "\n"
    "options:\n"
    "  --pattern P   random (the default), raster, spiral (clockwise from the\n"
    "                edge inwards), diagonal (a wipe from the top left) or\n"
    "                centre (rings from the middle out)\n"
    "  --seed N      the seed of the random pattern (default 1)\n"
    "  -o FILE       the file to write; - for standard output\n"
    "  -h, --help    show this help\n";

// Takes no input, so the single positional argument allowed can only be the output, and with -o
// none is left over.
int cmd_blockorder(Args& args) {
  std::optional<std::string> pattern_name, seed_text;
  args.value("--pattern", pattern_name);
  args.value("--seed", seed_text);
  std::optional<std::string> out;
  args.output(out);
  Io io = inputs_and_output(args.positionals(0, 1), out, 0, 0, OutputAt::last);
  check_output(io.output, OutputKind::block_order);
  std::string name = pattern_name.value_or("random");
  // An empty result means that the name is unknown; the default goes through the same lookup as a
  // name typed by the user.
  auto pattern = parse_block_pattern(name);
  if (!pattern) throw UsageError{"unknown pattern \"" + name + "\""};
  // The range is that of a 32-bit unsigned number, so the cast loses nothing. The limit only fits
  // because long has 64 bits on the platform. The seed is checked for each pattern, also for those
  // that are not random.
  uint32_t seed = static_cast<uint32_t>(to_number("--seed", seed_text.value_or("1"), 0, 4294967295L));
  write_output(io.output, make_block_order(*pattern, seed), OutputKind::block_order);
  return 0;
}

// ----------------------------------------------------------------- script

const char* kScriptHelp =
    "usage: vemokit script [--no-wrap] [--overflow error|new-page] IN.txt -o OUT\n"
    "       (or the output after the input: vemokit script IN.txt OUT)\n"
    "       vemokit script --check [--no-wrap] [--overflow error|new-page] IN.txt\n"
    "       vemokit script --check --built FILE\n"
    "\n"
    "Builds the page script from a UTF-8 text file: every character to code\n"
    "page 437, CR LF line ends, the end marker added. With --check, only\n"
    "reports problems (of a text, or with --built of a built script file).\n"
    "IN may be - for standard input, OUT - for standard output.\n"
    "\n"
    "The text:\n"
    "  - 13 characters fit across the screen: a longer line is broken\n"
    "    between words into lines of at most 13 (spaces at a break are\n"
    "    dropped); a page has up to 8 lines, and is shown centred, typed\n"
    "    glyph by glyph, then typed away again\n"
    "  - a line \"****\" ends a page; an empty line is an empty line of the\n"
    "    page; both are kept as written\n"
    "  - as the first line of a page, \"1111\" runs the dot field over the\n"
    "    dot picture, \"2222\" the blob trails, \"3333\" the tile scatter,\n"
    "    \"4444\" the replay of the animation vemodata.347; each ends with\n"
    "    the title picture dissolving back, and the next line starts a page\n"
    "  - the end marker (a line of four bytes ABh, \"\xC2\xBD\xC2\xBD\xC2\xBD\xC2\xBD\") is added after the last\n"
    "    line, with a page break before it so that the last page is shown\n"
    "  - a byte-order mark at the start of the file is dropped\n"
    "\n"
    "options:\n"
    "  --no-wrap          keep every line as written: a line of 14 to 24\n"
    "                     characters is kept with a warning (its glyphs run\n"
    "                     round the screen's edges), a longer one is an error\n"
    "  --overflow error   a page of more than 8 lines (counted after the\n"
    "                     breaks) runs off the bottom of the screen: an error\n"
    "                     naming its ninth line (the default)\n"
    "  --overflow new-page  the ninth line starts a new page instead, as the\n"
    "                     show does by itself after 8 lines\n"
    "  --check            only report problems\n"
    "  --built            with --check: check a built script file\n"
    "  -h, --help         show this help\n"
    "\n"
    "Errors (the script is not written), each with its line and column:\n"
    "characters with no code page 437 form, a word of more than 13\n"
    "characters, a page that runs off the bottom, a script over 20480\n"
    "bytes. Warnings: markers that are shown as text, an end marker that\n"
    "cuts a page short. With --check every problem counts: exit status 1 if\n"
    "there is any.\n";

// Prints each problem as "NAME:LINE: error: ..." and returns the number of errors; warnings are
// printed but not counted. A line of 0 stands for a problem that belongs to no line and gives
// "NAME: error: ...". Callers decide what warnings mean: cmd_script looks at the list itself with
// --check, and otherwise only at this count.
int report_script(const std::string& name, const std::vector<ScriptProblem>& problems) {
  for (const auto& p : problems)
    std::fprintf(stderr, "%s:%s%s%s\n", name.c_str(), p.line > 0 ? std::to_string(p.line).c_str() : "",
                 p.line > 0 ? ": " : " ", (std::string(p.error ? "error: " : "warning: ") + p.message()).c_str());
  int errors = 0;
  // The flag adds 1 for an error and 0 for a warning.
  for (const auto& p : problems) errors += p.error;
  return errors;
}

// Reads with a limit, so that a huge or endless input ends in an error that gives the reason
// instead of filling memory.
std::string read_text(const std::string& path) {
  auto b = read_bytes(path, kScriptTextLimit, "more than any text that builds to the 20480 bytes of a page script");
  return std::string(b.begin(), b.end());
}

// With --check this only reports and needs exactly one argument; otherwise it builds and writes.
// The command line is parsed with room for two arguments, so the checking branch has to refuse the
// second one itself.
int cmd_script(Args& args) {
  bool check = false, built = false, no_wrap = false;
  std::optional<std::string> overflow;
  args.flag("--check", check);
  args.flag("--built", built);
  args.flag("--no-wrap", no_wrap);
  args.value("--overflow", overflow);
  std::optional<std::string> out;
  args.output(out);
  auto pos = args.positionals(1, 2);
  if (built && !check) throw UsageError{"--built goes with --check"};
  ScriptOptions options;
  options.wrap = !no_wrap;
  if (overflow && *overflow != "error" && *overflow != "new-page") throw UsageError{"--overflow is error or new-page"};
  // Comparing an empty optional with a text gives false, so a missing --overflow leaves the error
  // behaviour on.
  options.overflow_new_page = overflow == "new-page";
  if (check) {
    if (pos.size() > 1) throw UsageError{"too many arguments"};
    if (out) throw UsageError{"--check writes nothing: no -o"};
    const std::string in = input_file(pos[0]);
    // A built file is read to one byte past the capacity: that one byte is enough for the check to
    // see that the file is too long, without reading the rest of it. A text is built in full and
    // only its problems are kept.
    std::vector<ScriptProblem> problems =
        built ? check_built_script(read_head(in, kScriptCapacity + 1)) : build_script(read_text(in), options).problems;
    report_script(pos[0], problems);
    // Stricter than the build below: here a warning alone already gives status 1.
    return problems.empty() ? 0 : 1;
  }
  Io io = inputs_and_output(pos, out, 1, 1, OutputAt::last);
  check_output(io.output, OutputKind::script);
  BuiltScript s = build_script(read_text(io.inputs[0]), options);
  // Errors stop before anything is written; with warnings alone they are printed and the script is
  // still written.
  if (report_script(io.given[0], s.problems) > 0) return 1;
  write_output(io.output, s.bytes, OutputKind::script);
  return 0;
}

// ------------------------------------------------------------------- font

const char* kFontHelp =
    "usage: vemokit font [FONT] -o OUT [--size PX] [--fill | --stretch F] [--threshold T]\n"
    "                    [--specimen SHEET.png]\n"
    "       (or the output last: vemokit font [FONT] OUT)\n"
    "\n"
    "Builds the 24x24 glyph font (129472 bytes) from a TrueType or OpenType\n"
    "font with FreeType: code page 437 codes 32-255, each drawn as its\n"
    "Unicode character, centred across its cell on a common baseline.\n"
    "The box-drawing, block and shade characters (B0h-DFh) are drawn to fill\n"
    "the whole cell, so that they join up as on a text screen.\n"
    "FONT is a font file (- for standard input) or the name of an installed\n"
    "font family, found through fontconfig as other programs find it:\n"
    "\"DejaVu Serif\", or with a style, \"DejaVu Serif:bold\" (fc-list : family\n"
    "lists the families). The default font is DejaVu Sans Bold.\n"
    "\n"
    "options:\n"
    "  --size PX        the em size in pixels (default 20)\n"
    "  --fill           stretch the glyphs across until a typical letter or\n"
    "                   digit nearly fills the cell (wider ones less, so that\n"
    "                   each fits): letters stand close, and a space is\n"
    "                   plainly wider than the gap between them (best with a\n"
    "                   monospaced font, whose letters are all of one width)\n"
    "  --stretch F      stretch the glyphs across by the factor F (0.25-4)\n"
    "  --threshold T    grey levels from T (1-255, default 128) up are ink\n"
    "  --specimen F     also write a sheet of every glyph to the PNG F\n"
    "  -v, --verbose    also list the glyphs cut at the edge of the cell\n"
    "  -o, --output F   the file to write; - for standard output\n"
    "  -h, --help       show this help\n";

// The font itself is optional, so one argument without -o is the output and two are FONT and OUT.
// Options not given leave the defaults of FontOptions in place.
int cmd_font(Args& args) {
  std::optional<std::string> size, threshold, specimen, stretch;
  bool verbose = false, fill = false;
  args.value("--size", size);
  args.value("--threshold", threshold);
  args.value("--specimen", specimen);
  args.value("--stretch", stretch);
  args.flag("--fill", fill);
  args.flag("-v,--verbose", verbose);
  std::optional<std::string> out;
  args.output(out);
  Io io = inputs_and_output(args.positionals(0, 2), out, 0, 1, OutputAt::last);
  check_output(io.output, OutputKind::font);
  // Both outputs are checked before the font is built, so that a wrong specimen name does not come
  // up only after the work is done.
  if (specimen) check_output(*specimen, OutputKind::png);
  // Both are binary files; one after the other on the same stream they could not be told apart by
  // whoever reads it.
  if (specimen && *specimen == "-" && io.output == "-") throw UsageError{"the font and its specimen cannot both go to standard output"};
  FontOptions o;
  if (size) o.size_px = static_cast<int>(to_number("--size", *size, 4, 64));
  if (threshold) o.threshold = static_cast<int>(to_number("--threshold", *threshold, 1, 255));
  o.fill_width = fill;
  if (stretch) {
    if (fill) throw UsageError{"--fill and --stretch exclude each other"};
    char* end = nullptr;
    o.stretch = std::strtod(stretch->c_str(), &end);
    // If strtod read nothing, end still points at the start, which covers the empty text as well.
    // The negated range refuses "nan".
    if (end == stretch->c_str() || *end || !(o.stretch >= 0.25 && o.stretch <= 4))
      throw UsageError{"--stretch takes a factor from 0.25 to 4"};
  }
  if (!io.inputs.empty()) {
    // A file by its path, or an installed font by its family's name.
    const std::string& font = io.given[0];
    // Decides between a path and a family name. A slash makes it a path even if no such file
    // exists, so a mistyped path is reported as one and not searched for among the installed
    // fonts. A plain name is a file if one exists in the current directory, and a family
    // otherwise. The test uses the name as given, but the file is opened through inputs.
    if (font == "-" || font.find('/') != std::string::npos || std::filesystem::exists(font)) o.file = io.inputs[0];
    else find_font(font, o);
  }
  BuiltFont f = build_font(o);
  // Characters the font lacks are always worth a word; glyphs that reach
  // a little past the cell only when asked.
  for (const auto& m : f.missing) std::fprintf(stderr, "vemokit font: %s\n", m.c_str());
  if (verbose) {
    for (const auto& w : f.warnings) std::fprintf(stderr, "vemokit font: %s\n", w.c_str());
  } else if (!f.warnings.empty()) {
    // A few signs that reach past the cell are the font's; letters or
    // digits cut, or many glyphs, mean the size is too large.
    bool letters = false;
    // Depends on the wording of build_font's warnings: those about a glyph begin with "code N". A
    // change of that text would silently turn off the recognition of letters and digits here, for
    // example "code 65" for A.
    for (const auto& w : f.warnings) {
      int code = 0;
      if (std::sscanf(w.c_str(), "code %d", &code) == 1 && std::isalnum(code)) letters = true;
    }
    // Up to 8 cut glyphs with no letter or digit among them stay unmentioned; a single cut letter,
    // or a ninth glyph of any sort, brings the hint.
    if (letters || f.warnings.size() > 8)
      std::fprintf(stderr,
                   "vemokit font: %zu glyphs%s do not fit the 24x24 cell and are cut at its edge: "
                   "try a smaller --size (-v lists them)\n",
                   f.warnings.size(), letters ? ", letters or digits among them," : "");
  }
  write_output(io.output, f.bytes, OutputKind::font);
  // The sheet is drawn from the finished font bytes and not from the source font, so it shows what
  // the written file holds.
  if (specimen) write_output(*specimen, png_bytes(font_specimen(f.bytes)), OutputKind::png);
  return 0;
}


// -------------------------------------------------------------- animation

const char* kAnimationHelp =
    "usage: vemokit animation [options] FRAMES... -o OUT.fli\n"
    "       vemokit animation --decode IN.fli -o OUTDIR\n"
    "       (or the output first: vemokit animation OUT.fli FRAMES...)\n"
    "\n"
    "Makes a show animation: an FLI file (AF11h, 320x200, 256 colours) from\n"
    "frames. A PNG argument is one frame; an APNG, an animated GIF or WebP, a\n"
    "video or an FLI gives every frame it holds (WebP through libwebp, the\n"
    "rest through ffmpeg), and a file none of them reads is refused with the\n"
    "reason. Palette PNGs of 320x200 keep their own indices and palettes;\n"
    "anything else is quantised with libimagequant.\n"
    "Each frame is stored as an LC delta, BRUN, COPY or BLACK, palette changes\n"
    "as COLOR chunks of the changed entries; the ring frame leads back to the\n"
    "first. The show draws a frame straight onto the screen, and at its speed\n"
    "(see --vga-speed) a frame of more pixel writes than one retrace allows is\n"
    "seen half drawn; so each frame takes the smallest form that is drawn\n"
    "within one retrace, or, when its changes alone are too many, the form\n"
    "that writes only them, and the frames that tear are named.\n"
    "\n"
    "The frames play at the clip's own rate as near as whole retraces (1/70 s)\n"
    "come, and the kit says in one line what it chose; frames of PNGs alone\n"
    "stand 5 retraces each. On a terminal, long work tells how far it has\n"
    "come.\n"
    "\n"
    "options:\n"
    "  --retraces-per-frame N  retraces after each frame (0-65535)\n"
    "  --fps F            the frames a second to come nearest to, instead of\n"
    "                     the clip's own\n"
    "  --palette P        shared (one palette for all frames, the default) or\n"
    "                     per-frame (each frame quantised on its own)\n"
    "  --fit, --crop      bring frames of another size to 320x200 (see picture)\n"
    "  --keep ENTRIES     leave these palette entries black and unused\n"
    "  --fixed-palette F  keep colours of F at their index ...\n"
    "  --fixed ENTRIES    ... for these entries only (default: all 256)\n"
    "  --colour I=RRGGBB  fix entry I to this colour (may be repeated)\n"
    "  --dither LEVEL     dithering from 0 (none, the default: it keeps deltas\n"
    "                     small) to 1\n"
    "  --vga-speed S      the speed the show is watched at, as vemo-play's\n"
    "                     --speed: vintage (40000 accesses a retrace, the\n"
    "                     default), native (size alone counts) or N\n"
    "  --coding C         smallest (the default), or copy or brun for every\n"
    "                     frame, to compare sizes\n"
    "  --decode           write each frame of IN.fli as OUTDIR/frame-NNNN.png\n"
    "  -v, --verbose      say what each frame became\n"
    "  -o, --output FILE  the file (or with --decode the directory) to write;\n"
    "                     - for standard output (a frame may be - for\n"
    "                     standard input)\n"
    "  -h, --help         show this help\n";

// Two commands share this function. --decode takes one input and writes a directory of PNGs,
// returning early. The other way gathers frames from all inputs, settles the speed, gives them
// palettes, encodes them and reads the result back to report on it. Without -o the output is the
// last argument when decoding and the first when encoding, since the number of frames is open.
int cmd_animation(Args& args) {
  bool decode = false, fit = false, crop = false, verbose = false;
  std::optional<std::string> speed, retraces, fps, palette_name, coding_name, vga;
  args.value("--vga-speed", vga);
  args.flag("--decode", decode);
  args.flag("--fit", fit);
  args.flag("--crop", crop);
  args.flag("-v,--verbose", verbose);
  args.value("--retraces-per-frame", retraces);
  args.value("--fps", fps);
  args.value("--speed", speed);  // the old name of --retraces-per-frame
  args.value("--palette", palette_name);
  args.value("--coding", coding_name);
  PaletteArgs palette_args(args);
  std::optional<std::string> out;
  args.output(out);
  auto given = args.positionals(1, 100000);
  if (decode) {
    // IN.fli OUTDIR, or IN.fli -o OUTDIR
    Io io = inputs_and_output(given, out, 1, 1, OutputAt::last);
    check_output(io.output, OutputKind::directory);
    // The frames are written as they are decoded, so that a long
    // animation is never held whole.
    MappedFile file(io.inputs[0], kMaxFliBytes, kFliLimitWhat);
    const std::span<const uint8_t> bytes(file.data(), file.size());
    // The frame count stands in bytes 6 and 7 of the FLI header, low byte first: 2C 01 gives 2Ch +
    // 1 * 256 = 300. It does not count the ring frame. A file too short for the field counts 0, so
    // no picture is written.
    const size_t counted = bytes.size() >= 8 ? static_cast<size_t>(bytes[6] | bytes[7] << 8) : 0;
    size_t k = 0;
    IndexedImage frame;
    frame.width = kWidth;
    frame.height = kHeight;
    // scan_fli calls this for each picture it decodes. It works on the locals above by reference
    // and reuses one frame, so memory holds a single picture however long the animation is. The
    // pixels are copied because they belong to the decoder.
    FliPictures write_frame = [&](const uint8_t* pixels, const Palette& palette6) {
      if (k >= counted) return;  // the ring frame shows the first again
      // The directory is made only when a first picture is there, so an input that yields none
      // leaves no empty directory behind.
      if (k == 0) std::filesystem::create_directories(io.output);
      frame.pixels.assign(pixels, pixels + kPixels);
      // The decoder's palette has the 6-bit levels of the VGA; a PNG needs 8-bit ones.
      frame.palette = widen(palette6);
      char name[32];
      // The number goes up only here, after its use, so files start at frame-0000.png, and k is
      // also the count of pictures written so far.
      std::snprintf(name, sizeof name, "frame-%04zu.png", k++);
      write_output(join_path(io.output, name), png_bytes(frame), OutputKind::png);
    };
    FliFile fli = scan_fli(bytes, &write_frame);
    // No records at all is a failure. With at least one frame, the problems are told on stderr but
    // the pictures already written stand and the status is 0.
    if (fli.records.empty())
      throw Error(io.given[0] + ": " + (fli.problems.empty() ? "no frames" : fli.problems[0].message()));
    for (const auto& p : fli.problems)
      std::fprintf(stderr, "vemokit animation: %s: %s\n", io.given[0].c_str(), p.message().c_str());
    return 0;
  }
  // FRAMES... -o OUT.fli, or OUT.fli FRAMES...
  Io io = inputs_and_output(given, out, 1, 100000, OutputAt::first);
  check_output(io.output, OutputKind::fli);
  const std::vector<std::string>& frame_files = io.inputs;
  FliOptions fo;
  if (speed && retraces) throw UsageError{"--speed is the old name of --retraces-per-frame: give one of them"};
  // Folded into the new option, so that the checks and the conversion below have one variable to
  // deal with.
  if (speed) retraces = speed;
  if (retraces && fps) throw UsageError{"--retraces-per-frame and --fps exclude each other"};
  // Capped at 65535, the largest value that the 16-bit speed field holds, so the cast cannot cut
  // anything off.
  if (retraces) fo.speed = static_cast<uint16_t>(to_number("--retraces-per-frame", *retraces, 0, 65535));
  if (fps) fo.speed = fps_option(*fps);
  std::string palette = palette_name.value_or("shared");
  if (palette != "shared" && palette != "per-frame") throw UsageError{"--palette is shared or per-frame"};
  fo.budget = vga_speed(vga);
  std::string coding = coding_name.value_or("smallest");
  if (coding == "smallest") fo.coding = FrameCoding::smallest;
  else if (coding == "copy") fo.coding = FrameCoding::copy_only;
  else if (coding == "brun") fo.coding = FrameCoding::brun_only;
  else throw UsageError{"--coding is smallest, copy or brun"};
  if (fit && crop) throw UsageError{"--fit and --crop exclude each other"};
  Fit how = fit ? Fit::fit : crop ? Fit::crop : Fit::none;
  QuantiseOptions q = palette_options(palette_args, 0.0f);  // dithering makes deltas larger

  // Draws on stderr, and only if that is a terminal. The three callbacks for reading, quantising
  // and encoding refer to this one object, so it has to outlive the calls they are passed to.
  FrameProgress progress("vemokit animation", stderr_is_terminal());
  const FrameSteps reading = [&](size_t done, size_t total) { progress.step("reading", done, total); };
  // Files are opened by the names in io.inputs, while io.given supplies the names to be shown for
  // them.
  AnimationSources sources = read_animation_sources(frame_files, how, &reading, &io.given);
  std::vector<RgbaImage>& rgba = sources.rgba;
  std::vector<IndexedImage>& indexed = sources.indexed;
  const bool all_indexed = sources.all_indexed;
  // Ends the progress line before a message is printed, which would otherwise land in the middle
  // of it.
  if (!sources.transparent.empty()) progress.end();
  for (const std::string& name : sources.transparent) warn_transparent("animation", name);
  // The clip's own rate counts only if the user chose none. A rate of 0 means that the inputs have
  // none, as with single PNGs, and the default speed of FliOptions stays.
  if (!retraces && !fps && sources.fps > 0) {
    // Only whole retraces can be stored, so the rate is approximate. At about 70 retraces a
    // second, a clip of 25 frames a second falls between 2 retraces (35 frames a second) and 3
    // (about 23), and 3 is nearer. The message therefore names both the clip's rate and the one
    // the show will have.
    fo.speed = retraces_for_fps(sources.fps);
    progress.end();
    std::fprintf(stderr,
                 "vemokit animation: %s plays at %.3g frames a second: %u retraces a frame, %.3g in the show "
                 "(--fps or --retraces-per-frame to choose)\n",
                 sources.fps_from.c_str(), sources.fps, fo.speed, platform::kRetraceHz / fo.speed);
  }
  q.steps = [&](size_t done, size_t total) { progress.step("quantising", done, total); };
  const FrameSteps encoding = [&](size_t done, size_t total) { progress.step("encoding", done, total); };
  std::vector<IndexedImage> frames;
  // Frames that all have their own indices are passed on untouched, and --palette then has no
  // effect. Kept or fixed entries rule this out, as in cmd_picture, and so does one frame without
  // indices, since then all go through the quantiser.
  if (all_indexed && q.keep.none() && q.fixed.none()) {
    frames = std::move(indexed);
  } else if (palette == "shared") {
    frames = quantise_shared(rgba, q);
  } else {
    frames = quantise_each(rgba, q);
  }
  auto file = encode_fli(frames, fo, &encoding);
  progress.end();
  // The encoded bytes are parsed again, so that the description and the warning about tearing
  // speak of what is really stored and not of what the encoder was asked for.
  FliFile fli = read_fli(file, false);
  if (verbose) std::fputs(describe_fli(fli, fo.budget).c_str(), stderr);
  else if (std::string tearing = describe_tearing(fli, fo.budget); !tearing.empty())
    std::fprintf(stderr, "vemokit animation: warning: %s: %s\n", io.output.c_str(), tearing.c_str());
  write_output(io.output, file, OutputKind::fli);
  return 0;
}

// ------------------------------------------------------------------- info

const char* kInfoHelp =
    "usage: vemokit info [--vga-speed S] FILE...\n"
    "\n"
    "Tells the structure of FLI animations (the header, then every frame\n"
    "with its chunks and their sizes) and PCX pictures, and every way a file\n"
    "parts from what the show and other readers expect. Exit status 1 if a\n"
    "file has a problem. For an animation, each frame also tells the pixels\n"
    "it writes, and the frames that the show draws half-seen at the speed of\n"
    "--vga-speed (vintage, the default; native; or accesses a retrace) are\n"
    "named with the retraces each tears for.\n";

// Goes through all files even after one with a problem; status stays 1 once it has been set. The
// speed is read before the first file, so a wrong one is refused before anything is printed.
int cmd_info(Args& args) {
  std::optional<std::string> vga;
  args.value("--vga-speed", vga);
  auto pos = args.positionals(1, 100000);
  long budget = vga_speed(vga);
  int status = 0;
  for (const auto& name : pos) {
    // What the file is, by its first bytes; only then is it read, as far
    // as its kind can hold. A pipe or a device is read once, whole, up to
    // what the kit holds of any file.
    // Standard input is read once, as any pipe is.
    const std::string path = name == "-" ? "/dev/stdin" : name;
    struct stat st;
    // If stat fails, the name counts as not regular and is left to MappedFile to open.
    const bool regular = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    std::optional<MappedFile> piped;
    // What is not a regular file can be read only once, so it is taken whole here and both the
    // test of the first bytes and the parsing below use this copy. Opening the path again for the
    // second step would find the beginning already gone.
    if (!regular) piped.emplace(path, kMaxInputBytes, "the most the kit reads of what is not a regular file");
    // Bounded by the real size, as the input may hold fewer than six bytes; the tests below check
    // the length before they look at a byte.
    auto head = piped ? std::vector<uint8_t>(piped->data(), piped->data() + std::min<size_t>(piped->size(), 6))
                      : read_head(path, 6);
    if (pos.size() > 1) std::printf("%s:\n", name.c_str());
    // This test has to come before the one for PCX: an FLI file starts with its own length, low
    // byte first, and a length such as 010Ah would begin with the 0Ah that marks a PCX.
    if (head.size() >= 6 && head[4] == 0x11 && head[5] == 0xAF) {
      std::optional<MappedFile> mapped;
      // The file is a reference either to the copy read above or to a mapping made now. The
      // optional is declared outside the expression so that the mapping lives as long as the
      // reference, and fli is read from it.
      const MappedFile& file = piped ? *piped : mapped.emplace(path, kMaxFliBytes, kFliLimitWhat);
      FliFile fli = read_fli({file.data(), file.size()}, false);
      std::fputs(describe_fli(fli, budget).c_str(), stdout);
      if (!fli.problems.empty()) status = 1;
    } else if (!head.empty() && head[0] == 0x0A) {
      std::optional<MappedFile> mapped;
      const MappedFile& file = piped ? *piped : mapped.emplace(path, kMaxInputBytes, "the most the kit reads of a picture");
      const std::span<const uint8_t> bytes(file.data(), file.size());
      DecodedPcx d = decode_pcx(bytes);
      // The version is the second byte; a file of a single 0Ah byte has none, and 0 is shown.
      std::printf("PCX: %zu bytes, version %d, %s\n", bytes.size(), bytes.size() > 1 ? bytes[1] : 0,
                  d.has_palette ? "256-colour palette" : "no palette");
      if (!d.picture.pixels.empty()) {
        // One bit for each palette index that occurs; the count is the number of different
        // indices, not of different colours, as two entries may hold the same one.
        std::bitset<256> used;
        for (uint8_t p : d.picture.pixels) used.set(p);
        std::printf("320x200, %zu colours used\n", used.count());
      }
      // Reached whether or not the picture could be decoded: if it could not, these lines tell
      // why.
      for (const auto& p : d.problems) std::printf("problem: %s\n", p.c_str());
      if (!d.problems.empty()) status = 1;
    } else {
      std::fprintf(stderr, "vemokit info: %s is neither an FLI nor a PCX file\n", name.c_str());
      status = 1;
    }
  }
  return status;
}

// ------------------------------------------------------------------ check

const char* kCheckHelp =
    "usage: vemokit check [-v] DIR\n"
    "\n"
    "Checks a show directory before it is played: every file the show reads\n"
    "present and of the right form (the seven pictures 320x200 with a\n"
    "palette, the two FLI animations readable frame by frame, the font, the\n"
    "block order and the script), the music player vemodata.69 present and\n"
    "its music vemodata.911 a module libopenmpt can play.\n"
    "\n"
    "Prints one line per problem on stderr, naming the file and, where there\n"
    "is one, the fix. An error is what the show will fail on (a picture it\n"
    "refuses, an animation that ends it, a file it cannot open); a warning is\n"
    "what it runs with, not as meant (no music, a faint title, text over a\n"
    "part of the title too bright or too busy to read, a font cut short, the\n"
    "frames of an animation seen half drawn at the vintage speed, as vemokit\n"
    "info tells). Exit status 1 if there is any error, 0 otherwise; with -v a\n"
    "last line on stdout gives the verdict.\n"
    "\n"
    "options:\n"
    "  -v, --verbose   end with the verdict, good or not\n"
    "  -h, --help      show this help\n";

// "DIR/NAME" as a user would write it: no "./" before a name in the
// current directory, no doubled slash.
std::string in_dir(const std::string& dir, const std::string& text) {
  // The text of a problem starts with the file's name, so putting the directory before the text
  // makes it a path. "show//" and "show" both give "show/vemodata.007 ...".
  if (dir == "." || dir == "./") return text;
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  // The loop above never strips the last character, so the root stays "/" and must not get a
  // second slash.
  return d == "/" ? d + text : d + "/" + text;
}

// Checks the show in `dir` and tells each problem on stderr, one line
// each, as `command` (check, web); counts the errors and the warnings.
void tell_show_problems(const char* command, const std::string& dir, int& errors, int& warnings) {
  // Both counts are reset first, so they describe this check alone, whatever the caller's
  // variables held.
  errors = warnings = 0;
  for (const auto& p : check_show(dir)) {
    (p.severity == Severity::error ? errors : warnings)++;
    // A problem tied to no file is told as it stands, without the directory in front.
    std::fprintf(stderr, "vemokit %s: %s: %s\n", command, platform::severity_name(p.severity),
                 (p.file.empty() ? p.text : in_dir(dir, p.text)).c_str());
  }
}

// Writes no file, so it takes exactly one argument and no -o. The problems go to stderr as they
// are found in the list; only the verdict of -v goes to stdout.
int cmd_check(Args& args) {
  bool verbose = false;
  args.flag("-v,--verbose", verbose);
  auto pos = args.positionals(1, 1);
  const std::string& dir = pos[0];
  int errors = 0, warnings = 0;
  tell_show_problems("check", dir, errors, warnings);
  if (verbose) {
    auto count = [](int n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
    if (errors)
      std::printf("%s: %s, %s: the show will fail\n", dir.c_str(), count(errors, "error").c_str(),
                  count(warnings, "warning").c_str());
    else if (warnings)
      std::printf("%s: no errors, %s: the show runs, not quite as meant\n", dir.c_str(),
                  count(warnings, "warning").c_str());
    else
      std::printf("%s: every file of the show is present and good\n", dir.c_str());
  }
  // Warnings alone still give 0, so a script can go on to play the show.
  return errors ? 1 : 0;
}

// ---------------------------------------------------------------- preview

const char* kPreviewHelp =
    "usage: vemokit preview [options] SHOWDIR [-o OUTDIR]\n"
    "       vemokit preview [options] PAGES.txt [-o OUTDIR]\n"
    "       vemokit preview [options] ANIMATION\n"
    "       (or the output after the show: vemokit preview SHOWDIR OUTDIR)\n"
    "\n"
    "Shows what the viewer will see, without building a show. The pages of a\n"
    "show directory (its script vemodata.008, font vemodata.007 and title\n"
    "vemodata.112), or of a page text (built as vemokit script builds it, in\n"
    "--font over --title), are drawn over the title as they stand on the\n"
    "screen: to OUTDIR/page-NNN.png, or, without OUTDIR, typed in a window at\n"
    "the show's pace (three retraces a glyph, the page standing 50, then typed\n"
    "away). An animation (an FLI, or any clip vemokit animation reads, made in\n"
    "memory as it would make it) plays in a window at the show's speed, again\n"
    "and again. Esc or closing the window ends it.\n"
    "\n"
    "options:\n"
    "  --page N           only page N, counted from 1 (in a window it stands\n"
    "                     until the window is closed)\n"
    "  --title PICTURE    the title under a page text: a PCX, or any picture,\n"
    "                     made as vemokit picture --fit --text makes it\n"
    "                     (default: black, the text white)\n"
    "  --font FONT        the font of a page text: a built glyph font, or a\n"
    "                     TrueType or OpenType font, or an installed font's\n"
    "                     family as vemokit font takes it (default: DejaVu\n"
    "                     Sans Bold)\n"
    "  --no-wrap, --overflow M  the page text's lines, as vemokit script\n"
    "  --fit, --crop      bring a clip of another size to 320x200\n"
    "  --retraces-per-frame N, --fps F  the speed of a clip (default: its own)\n"
    "  -v, --verbose      list each page with its first line and the actions\n"
    "                     that run before it\n"
    "  -o, --output DIR   the directory to write the pages to\n"
    "  -h, --help         show this help\n";

// Where vemo-window.so is: beside the program, among the programs of an
// installation, or in the build tree this program was built in.
std::vector<std::string> window_module_dirs() {
  char buf[4096];
  // readlink adds no terminating zero, so the length it returns is what bounds the string. If it
  // fails, the current directory stands in for the program's own.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string dir = n > 0 ? std::filesystem::path(std::string(buf, static_cast<size_t>(n))).parent_path().string() : ".";
  // Two of the three are relative to the program, so an installation can be moved as a whole; the
  // names in capitals are string constants set by the build and are joined to the "/" before them
  // at compile time.
  return {dir, dir + "/" VEMO_PROGRAMS_FROM_BIN, VEMO_WINDOW_MODULE_DIR};
}

// Code page 437 bytes as UTF-8, for a terminal.
std::string cp437_as_utf8(const std::string& bytes) {
  std::string out;
  // Taken as unsigned: as plain char, codes from 80h up could be negative and would look up the
  // wrong character.
  for (unsigned char b : bytes) {
    char32_t c = platform::cp437_to_unicode(b);
    if (c < 0x80) {
      // UTF-8 takes one byte below 80h, two below 800h and three above; the code page has nothing
      // that needs four. ABh is U+00BD: C0h | 2 = C2h and 80h | 3Dh = BDh. DBh, the full block, is
      // U+2588 and becomes E2 96 88.
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The title under a page text: a PCX as it stands, any other picture made
// as vemokit picture --fit --text makes it; black with white text without one.
IndexedImage preview_title(const std::optional<std::string>& file) {
  if (!file) {
    IndexedImage black;
    black.width = kWidth;
    black.height = kHeight;
    black.pixels.assign(kPixels, 0);
    // Entry 4 starts at byte 4 * 3 = 12. Text is drawn by flipping bit 2 of the index beneath it,
    // so over a background of index 0 it shows entry 4, which is made white here.
    for (int c = 0; c < 3; ++c) black.palette[12 + c] = 255;
    return black;
  }
  auto bytes = read_bytes(*file);
  // The same test as in read_palette_file. A PCX is used unchanged, so the preview shows its real
  // colours under the text, good or bad; anything else goes through the quantiser for titles.
  if (bytes.size() > 128 && bytes[0] == 0x0A) {
    DecodedPcx d = decode_pcx(bytes);
    if (d.picture.pixels.empty()) throw Error(*file + ": " + d.problems.front());
    return d.picture;
  }
  return quantise_for_text(load_image(*file, Fit::fit).rgba, QuantiseOptions{});
}

// The font of a page text: a built glyph font as it stands, or one built
// from a TrueType or OpenType font, by its path or, as vemokit font takes
// it, an installed font by its family's name.
std::vector<uint8_t> preview_font(const std::optional<std::string>& file) {
  std::error_code ec;
  // A built font is known by its exact size alone. The error code keeps file_size from throwing
  // when the text is a family name and no file: it then returns the largest possible value, which
  // cannot equal the size of a font, and the search below goes on.
  if (file && std::filesystem::file_size(*file, ec) == kFontSize) return read_bytes(*file);
  FontOptions o;
  if (file) {
    if (file->find('/') != std::string::npos || std::filesystem::exists(*file)) o.file = *file;
    else find_font(*file, o);
  }
  return build_font(o).bytes;
}

// Handles three kinds of source: a directory is a show, a name ending in .txt is a page text, and
// anything else is an animation, which plays in a window and returns early. The first two are
// brought to the same three things, script, font and title, and share the code from lay_out_pages
// on.
int cmd_preview(Args& args) {
  bool verbose = false, no_wrap = false, fit = false, crop = false;
  std::optional<std::string> page, title_file, font_file, overflow, retraces, fps;
  args.flag("-v,--verbose", verbose);
  args.value("--page", page);
  args.value("--title", title_file);
  args.value("--font", font_file);
  args.flag("--no-wrap", no_wrap);
  args.value("--overflow", overflow);
  args.flag("--fit", fit);
  args.flag("--crop", crop);
  args.value("--retraces-per-frame", retraces);
  args.value("--fps", fps);
  std::optional<std::string> out;
  args.output(out);
  auto pos = args.positionals(1, 2);
  const std::string& source = pos[0];
  if (source == "-") throw UsageError{"- (standard input) is no show, page text or animation"};
  // The pages go to -o OUTDIR, or to the argument after the source;
  // without either they are shown in a window.
  std::optional<std::string> outdir;
  if (out) {
    if (out->empty()) throw UsageError{"-o needs a file name"};
    if (pos.size() > 1) throw UsageError{"too many arguments"};
    outdir = *out;
  } else if (pos.size() > 1) {
    outdir = pos[1];
  }
  if (fit && crop) throw UsageError{"--fit and --crop exclude each other"};
  if (retraces && fps) throw UsageError{"--retraces-per-frame and --fps exclude each other"};
  if (overflow && *overflow != "error" && *overflow != "new-page") throw UsageError{"--overflow is error or new-page"};
  const bool is_dir = std::filesystem::is_directory(source);
  // The extension alone decides, in lower case; the content is not looked at.
  const bool is_text = !is_dir && std::filesystem::path(source).extension() == ".txt";

  if (!is_dir && !is_text) {
    // An animation, in a window.
    if (outdir) throw UsageError{"an animation is shown in a window: no OUTDIR"};
    const auto head = read_head(source, 6);
    // One of these two holds the animation's bytes, a mapped file or one made in memory. Both are
    // declared out here because the span below only points into them and is still read while the
    // window plays.
    std::optional<MappedFile> file;
    std::vector<uint8_t> made;  // a clip's animation, made in memory
    if (head.size() >= 6 && head[4] == 0x11 && head[5] == 0xAF) {
      file.emplace(source, kMaxFliBytes, kFliLimitWhat);
    } else {
      FliOptions fo;
      FrameProgress progress("vemokit preview", stderr_is_terminal());
      const FrameSteps reading = [&](size_t done, size_t total) { progress.step("reading", done, total); };
      AnimationSources sources = read_animation_sources({source}, fit ? Fit::fit : crop ? Fit::crop : Fit::none, &reading);
      // The user's choice goes first, then the clip's own rate, then the default of FliOptions.
      // The two options cannot both be set here, as that was refused above.
      if (retraces) fo.speed = static_cast<uint16_t>(to_number("--retraces-per-frame", *retraces, 0, 65535));
      else if (fps) fo.speed = fps_option(*fps);
      else if (sources.fps > 0) fo.speed = retraces_for_fps(sources.fps);
      QuantiseOptions q;
      q.dither = 0;  // as vemokit animation makes it
      q.steps = [&](size_t done, size_t total) { progress.step("quantising", done, total); };
      std::vector<IndexedImage> frames = sources.all_indexed ? std::move(sources.indexed) : quantise_shared(sources.rgba, q);
      // The progress line has to end before anything else writes to the terminal; encoding is not
      // reported here.
      progress.end();
      made = encode_fli(frames, fo);
    }
    const std::span<const uint8_t> fli = file ? std::span<const uint8_t>(file->data(), file->size()) : made;
    // Scanned without a callback, only to see that there is at least one frame, so that a broken
    // file gives a message and no window opens for it.
    if (FliFile read = scan_fli(fli, nullptr); read.records.empty())
      throw Error(source + ": " + (read.problems.empty() ? "no frames" : read.problems[0].message()));
    PreviewWindow window(window_module_dirs());
    play_frames(window, fli);
    return 0;
  }

  // Asked before the files are read, and skipped when the pages go to a window.
  if (outdir) check_output(*outdir, OutputKind::directory);
  std::vector<uint8_t> script, font;
  std::vector<int> text_lines;  // of a page text: the line of the text each line of the script comes from
  IndexedImage title;
  std::string script_name = source;
  if (is_dir) {
    const std::string title_name = join_path(source, "vemodata.112");
    DecodedPcx t = decode_pcx(read_bytes(input_file(title_name)));
    if (t.picture.pixels.empty()) throw Error(title_name + ": " + t.problems.front());
    title = t.picture;
    // Of the script and the font, what the show reads.
    script = read_head(input_file(join_path(source, "vemodata.008")), kScriptCapacity);
    font = read_head(input_file(join_path(source, "vemodata.007")), kFontSize);
  } else {
    ScriptOptions options;
    options.wrap = !no_wrap;
    options.overflow_new_page = overflow == "new-page";
    BuiltScript built = build_script(read_text(input_file(source)), options);
    // Warnings are printed and the preview goes on; an error means that there is no script to
    // show.
    if (report_script(source, built.problems) > 0) return 1;
    script = built.bytes;
    text_lines = built.text_lines;
    font = preview_font(font_file);
    title = preview_title(title_file);
  }
  auto layouts = lay_out_pages(script);
  // A half-open range of indices counted from 0: all pages by default, and for --page 3 first is 2
  // and last is 3. n is compared with the number of pages before it is used, so the range stays
  // inside the list.
  size_t first = 0, last = layouts.size();
  if (page) {
    const size_t n = static_cast<size_t>(to_number("--page", *page, 1, 100000));
    if (n > layouts.size())
      throw Error(script_name + " has " + std::to_string(layouts.size()) + " page" + (layouts.size() == 1 ? "" : "s") +
                  ", not " + std::to_string(n));
    first = n - 1;
    last = n;
  }
  if (!outdir) {
    PreviewWindow window(window_module_dirs());
    std::vector<PageLayout> shown(layouts.begin() + static_cast<long>(first), layouts.begin() + static_cast<long>(last));
    // The last argument tells whether a single page was asked for, which then stands until the
    // window is closed instead of being typed away.
    play_pages(window, shown, font, title, page.has_value());
    return 0;
  }
  // Draws all pages, even if only one is written, so that index k means the same page here as in
  // layouts.
  auto pages = preview_pages(script, font, title);
  std::filesystem::create_directories(*outdir);
  for (size_t k = first; k < last; ++k) {
    char name[32];
    // Numbered by the place in the script, counted from 1, and not by the order of writing: --page
    // 7 writes page-007.png.
    std::snprintf(name, sizeof name, "page-%03zu.png", k + 1);
    const std::string file = join_path(*outdir, name);
    IndexedImage shown = pages[k].screen;
    // Taken down to 6 bits a channel and back up, so the PNG has the levels the screen can show
    // and not finer ones from the title. It is done on a copy of the page's screen.
    shown.palette = widen(narrow(shown.palette));  // as the DAC shows it
    write_output(file, png_bytes(shown), OutputKind::png);
    if (verbose) {
      std::string acts;
      // Reads as one phrase: two actions give ", after the X, the Y", and none leaves the text
      // empty.
      for (const auto& a : pages[k].actions) acts += (acts.empty() ? ", after the " : ", the ") + a;
      // Counted from 1 in the built script. Wrapping and added page breaks shift the lines against
      // the text the user wrote, so for a page text the number is looked up in text_lines, whose
      // index starts at 0. A show directory has no such text, and its script line is told
      // directly.
      const int line = pages[k].first_line;
      std::printf("%s: \"%s\" (line %d)%s\n", file.c_str(), cp437_as_utf8(pages[k].first_text).c_str(),
                  text_lines.empty() ? line : text_lines.at(static_cast<size_t>(line - 1)), acts.c_str());
    }
  }
  return 0;
}

// ---------------------------------------------------------------- web

const char* kWebHelp =
    "usage: vemokit web [--player DIR] [--force] [--offline] SHOWDIR -o OUTDIR\n"
    "       (or the output after the show: vemokit web SHOWDIR OUTDIR)\n"
    "\n"
    "Makes a web page that plays the show in SHOWDIR as vemo-play does: the\n"
    "directory OUTDIR with index.html, the show built for the web (vemo.js,\n"
    "vemo.wasm, vemo-page.js, vemo-page.css), its music player (libopenmpt\n"
    "for the web) and the show's data files under show/. Serve OUTDIR over\n"
    "HTTP and open it; the page takes ?speed=native|vintage|N,\n"
    "?clock=real|virtual and ?pixels=sharp|smooth.\n"
    "\n"
    "Only the files the show reads go into the page (vemodata.000 to .008,\n"
    ".112, .347, .666, the player .69 and its music .911), and only regular\n"
    "files; a link that leads out of SHOWDIR is refused, and a file over 16\n"
    "MiB is warned of, since the page downloads it before the show starts.\n"
    "The page is made beside OUTDIR and put in its place whole. A page this\n"
    "command made there before is replaced (it keeps a list of its files in\n"
    ".vemokit-web, and one that holds any other file is refused); an empty\n"
    "directory is taken; any other directory is refused.\n"
    "\n"
    "The show is checked first as vemokit check does, and its problems are\n"
    "told in the same lines: with an error, no page is made (exit status 1);\n"
    "warnings are told and the page is made.\n"
    "\n"
    "options:\n"
    "  --player DIR   the show built for the web (default: the one installed\n"
    "                 with vemokit, or in a build tree this build's)\n"
    "  --force        replace OUTDIR whatever it holds\n"
    "  --offline      keep the page for offline use: a service worker stores\n"
    "                 every file of it at the first visit (and anew when the\n"
    "                 page is made again), so that it plays with no server\n"
    "  -o DIR         the page's directory\n"
    "  -h, --help     show this help\n";

// The show built for the web: where the installation puts it beside the
// kit, or else where the build tree has it, both found from the kit's own
// directory.
std::string web_player_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string bin = n > 0 ? std::filesystem::path(std::string(buf, static_cast<size_t>(n))).parent_path().string() : ".";
  // Joins the path and resolves ".." by its text alone, without looking at the disk, so it works
  // for places that do not exist.
  auto from_bin = [&](const char* relative) { return (std::filesystem::path(bin) / relative).lexically_normal().string(); };
  const std::string installed = from_bin(VEMO_WEB_PLAYER_FROM_BIN);
  const std::string built = from_bin(VEMO_WEB_PLAYER_FROM_BUILT_KIT);
  // The build tree is chosen only if the player is missing from the installation and present
  // there. If it is in neither place the installed path is returned, so that a later message names
  // the place where the player belongs.
  if (!std::filesystem::exists(installed + "/vemo.wasm") && std::filesystem::exists(built + "/vemo.wasm")) return built;
  return installed;
}

// Checks the show, then has make_web_page do the work. Streams::no refuses "-" for the show, which
// has to be a directory.
int cmd_web(Args& args) {
  std::optional<std::string> player;
  WebOptions options;
  args.value("--player", player);
  args.flag("--force", options.force);
  args.flag("--offline", options.offline);
  std::optional<std::string> out;
  args.output(out);
  Io io = inputs_and_output(args.positionals(1, 2), out, 1, 1, OutputAt::last, Streams::no);
  check_output(io.output, OutputKind::directory);
  options.player_dir = player ? *player : web_player_dir();
  // A page of a show that would fail is not made: the check comes first.
  int errors = 0, warnings = 0;
  tell_show_problems("web", io.inputs[0], errors, warnings);
  // Returns before make_web_page is called, so whatever stood at the output stays untouched.
  if (errors) {
    std::fprintf(stderr, "vemokit web: %s not made: the show in %s has %d error%s\n", io.output.c_str(),
                 io.inputs[0].c_str(), errors, errors == 1 ? "" : "s");
    return 1;
  }
  // These warnings come after those of the check and do not change the exit status.
  for (const std::string& w : make_web_page(io.inputs[0], io.output, options))
    std::fprintf(stderr, "vemokit web: warning: %s\n", w.c_str());
  return 0;
}

// ------------------------------------------------------------------------

struct Command {
  // One entry of the table: the text for --help, the function that runs with the parsed words, and
  // the line shown in the list of commands.
  const char* help;
  std::function<int(Args&)> run;
  const char* summary;
};

const std::map<std::string, Command>& commands() {
  // Built at the first call and never changed. Being a map it is sorted by name, so the help lists
  // the commands in alphabetical order and not in the order written here. A new subcommand needs
  // only an entry here to be found, listed and given its --help.
  static const std::map<std::string, Command> c = {
      {"picture", {kPictureHelp, cmd_picture, "an image to a show picture (PCX), or back to PNG"}},
      {"blockorder", {kBlockOrderHelp, cmd_blockorder, "the block order of the title dissolve"}},
      {"script", {kScriptHelp, cmd_script, "a UTF-8 text to the page script, or check one"}},
      {"font", {kFontHelp, cmd_font, "a TrueType/OpenType font to the 24x24 glyph font"}},
      {"animation", {kAnimationHelp, cmd_animation, "frames or a video to a show animation (FLI), or back to PNGs"}},
      {"info", {kInfoHelp, cmd_info, "the structure of FLI and PCX files"}},
      {"check", {kCheckHelp, cmd_check, "check a whole show directory before it is played"}},
      {"preview", {kPreviewHelp, cmd_preview, "the pages of a show over its title, or an animation, as seen"}},
      {"web", {kWebHelp, cmd_web, "a web page that plays a show"}},
  };
  return c;
}

// Goes to stdout when it was asked for and to stderr when the command line was empty, so a pipe
// does not take it for output.
void print_help(FILE* to) {
  std::fprintf(to,
      "Usage: vemokit COMMAND [options] ARGS...\n"
      "\n"
      "The authoring kit of vemo: makes and checks the data files of a show.\n"
      "\n"
      "commands:\n");
  for (const auto& [name, c] : commands()) std::fprintf(to, "  %-11s %s\n", name.c_str(), c.summary);
  for (const ProjectCommand& c : project_commands()) std::fprintf(to, "  %-11s %s\n", c.name, c.summary);
  std::fprintf(to,
      "\n"
      "\n"
      "Every command takes its inputs as arguments and its output by -o FILE\n"
      "(\"-\" for standard input or output where a stream will do). It never\n"
      "writes over one of its inputs, nor under a name whose extension names\n"
      "another kind of file; an output is written beside its name and takes\n"
      "it only once it is whole (a link in its place is replaced, never\n"
      "written through), so a failed or interrupted command leaves the old\n"
      "file as it was.\n"
      "\n"
      "\"vemokit COMMAND --help\" tells more; \"vemokit --version\" the version.\n"
      "Exit status: 0 done, 1 a problem found or a failure, 2 a command line\n"
      "not understood.\n");
}

// new, build and watch (project.cpp) read their own command lines.
int run_project_command(const ProjectCommand& c, const std::vector<std::string>& args) {
  // These commands do not use Args, so the search for --help and --version is repeated here with
  // the same rule: whole words, up to the first "--".
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "--help") {
      std::fputs(c.help, stdout);
      return 0;
    }
    if (a == "--version") {
      std::puts(version_line("vemokit").c_str());
      return 0;
    }
  }
  // Gives the same outcomes as the end of run_vemokit: a usage error for a wrong command line, and
  // a message with status 1 for a failure. Nothing is thrown past this function by a command that
  // fails with an exception of the standard library's family.
  try {
    return c.run(args);
  } catch (const UsageError& e) {
    return usage_error(std::string("vemokit ") + c.name, e.message);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vemokit %s: %s\n", c.name, e.what());
    return 1;
  }
}

}  // namespace

// Entry point; argv comes without the program's name, so argv[0] is the command. It deals with the
// general words first, then with the project commands, then with the table of subcommands, and
// returns the exit status instead of ending the program.
int run_vemokit(const std::vector<std::string>& argv) {
  // No command is a mistake of the command line, so the help goes to stderr and the status is 2,
  // unlike --help, which gives 0.
  if (argv.empty()) {
    print_help(stderr);
    return 2;
  }
  if (argv[0] == "--version") {
    std::puts(version_line("vemokit").c_str());
    return 0;
  }
  if (argv[0] == "-h" || argv[0] == "--help" || argv[0] == "help") {
    // "help font" prints the same text as "font --help". A name that neither table knows falls
    // through to the general help, with status 0.
    if (argv.size() > 1 && commands().count(argv[1])) {
      std::fputs(commands().at(argv[1]).help, stdout);
      return 0;
    }
    for (const ProjectCommand& c : project_commands())
      if (argv.size() > 1 && argv[1] == c.name) {
        std::fputs(c.help, stdout);
        return 0;
      }
    print_help(stdout);
    return 0;
  }
  for (const ProjectCommand& c : project_commands())
    if (argv[0] == c.name) return run_project_command(c, std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto it = commands().find(argv[0]);
  if (it == commands().end()) {
    return usage_error("vemokit", "unknown command \"" + argv[0] + "\"");
  }
  Args args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  // Whatever way the command ends, the copy of standard input goes.
  struct CommandScope {
    // Declared outside the try block, so end_command runs after the handlers below as well as
    // after a normal return. No path out of this function from here on skips it, and messages are
    // printed before the clean-up.
    CommandScope() { begin_command(); }
    ~CommandScope() { end_command(); }
  } scope;
  try {
    // Asked before the command runs, so "vemokit picture --help" works although its arguments are
    // missing; running it first would end in a usage error.
    if (args.wants_help()) {
      std::fputs(it->second.help, stdout);
      return 0;
    }
    if (args.wants_version()) {
      std::puts(version_line("vemokit").c_str());
      return 0;
    }
    return it->second.run(args);
  } catch (const UsageError& e) {
    return usage_error("vemokit " + argv[0], e.message);
  } catch (const Error& e) {
    std::fprintf(stderr, "vemokit %s: %s\n", argv[0].c_str(), e.what());
    return 1;
  } catch (const std::exception& e) {
    // Catches what the libraries throw, such as a filesystem_error from creating a directory, so
    // that it ends as a message and status 1 and not as an abort.
    std::fprintf(stderr, "vemokit %s: %s\n", argv[0].c_str(), e.what());
    return 1;
  }
}

}  // namespace vemo::kit
