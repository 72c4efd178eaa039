// main.cpp - the mirelo command-line player: plays XM modules through the
// audio device, renders them to WAV/FLAC/Ogg or raw PCM, and prints what a
// module holds or its row timeline. Built on the library's public calls.
#include "exit_status.h"
#include "live.h"
#include "module_file.h"
#include "options.h"
#include "render.h"
#include "report.h"
#include "terminal.h"
#include "text.h"

#include "mirelo.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <utility>

namespace mirelo_player {
namespace {

// Written to fit 80 columns; mirelo.1 says the same at more length.
constexpr const char *kHelpOptions =
    "Usage: mirelo [OPTIONS] FILE...\n"
    "Plays XM (FastTracker 2) modules, renders them to WAV, FLAC, Ogg or raw PCM,\n"
    "and prints what they hold. FILE '-' reads a module from standard input.\n"
    "\n"
    "Playing and rendering:\n"
    "  -s, --seconds S    play or render at most S seconds of each song\n"
    "  -l, --loops N      play N more laps after the first (0 to 1000)\n"
    "  -f, --fade S       fade a render out over its last S seconds\n"
    "  -r, --rate HZ      output rate, 8000 to 192000 Hz (default 44100)\n"
    "  -m, --mode MODE    tracker (the default): the rules of the tracker the songs\n"
    "                     were written in; designed: the library's designed replay\n"
    "      --start S      start S seconds into each song\n"
    "      --mute LIST    mute channels, as in 1,3,5-7; --solo LIST mutes the others\n"
    "  -g, --gain DB      gain, -100 to +24 dB (default 0)\n"
    "      --stereo PCT   stereo separation, 0 (mono) to 200 percent (default 100)\n"
    "      --interpolation I  how samples are read between their frames: nearest,\n"
    "                     linear, cubic or sinc (default sinc, the cleanest; linear\n"
    "                     with --mode designed)\n"
    "      --dither       triangular dither of 16-bit output, the same every render\n"
    "      --latency MS   the audio device's period, 15 to 2000 ms (default 160):\n"
    "                     shorter hears keys sooner and costs more processor time\n"
    "  -v, --view         play in the full-screen view of the patterns and levels\n"
    "\n"
    "Rendering:\n"
    "  -o, --render OUT   render to OUT instead of playing: .wav, .flac or .ogg by\n"
    "                     extension, '-' for raw little-endian stereo PCM on\n"
    "                     standard output; several files go into OUT one after the\n"
    "                     other, or one file each when OUT is a directory ending\n"
    "                     in '/' (WAV files) or a name with %n in it (the module's\n"
    "                     file name without its extension)\n"
    "      --format F     samples of WAV and raw output: s16 (default), s24 or f32;\n"
    "                     FLAC takes s16 or s24; Ogg is encoded from the float mix\n"
    "      --stems        one file per channel of each module, each as --solo\n"
    "                     renders that channel: OUT a name with %c in it (the\n"
    "                     channel, 01 to 32), or a directory for NAME-%c.wav files\n"
    "  -j, --jobs N       render N outputs at once (one file per module or channel)\n"
    "\n"
    "Information:\n"
    "  -i, --info         print title, tracker, channels, patterns, instruments,\n"
    "                     samples and length of each file\n"
    "      --json         with --info: one JSON object per file, one per line\n"
    "  -t, --timeline     print one line per row as playback reaches it\n"
    "  -h, --help         print this help and exit\n"
    "  -V, --version      print the version and exit\n"
    "\n";
// Printed after the options and the key list: Run writes kHelpOptions, then the lines of
// KeysHelpLines, then this. The text is split in two so the keys come from the same table the ?
// key shows; the leading newline sets the blank line after them.
constexpr const char *kHelpEnd =
    "\n"
    "The song ends when playback comes back to a row it has played with the same\n"
    "pattern-loop state, or goes past the last order.\n"
    "\n"
    "Exit status: 0 done; 2 usage error; 3 a module could not be read or is not a\n"
    "valid XM module (the other files still play); 4 the output could not be\n"
    "created or written; 5 no audio device (use --render); 128+N ended by signal\n"
    "N, 141 when a reader of standard output went away.\n";

// Hands back EXIT_USAGE so a caller can print the refusal and leave in one return. The message
// goes through %s, not as the format itself, because some refusals hold a literal %c or %n. Text
// the user typed has to pass through Printable before it gets here.
int Usage(const std::string &message)
{
    std::fprintf(stderr, "mirelo: %s\nRun 'mirelo --help' for the options.\n", message.c_str());
    return EXIT_USAGE;
}

// CLI11's words for an option without its value ("--rate: 1 required TEXT
// missing") or given twice ("--rate: At Most 1 required but received 2"),
// said plainly; every other parse error as CLI11 gives it.
std::string ParseErrorText(const CLI::ParseError &e)
{
    const std::string message = e.what();
    const size_t colon = message.find(": ");
    // Just the ArgumentMismatch errors are reworded, and just when they have the "name: words"
    // shape; anything else goes out as CLI11 wrote it. For "--rate: 1 required TEXT missing" the
    // colon is at 6, so the name is "--rate" and the answer "--rate needs a value".
    if (!dynamic_cast<const CLI::ArgumentMismatch *>(&e) || colon == std::string::npos) return message;
    const std::string name = message.substr(0, colon);
    if (message.ends_with(" missing")) return name + " needs a value";
    if (message.find(": At Most ") != std::string::npos) return name + " is given more than once";
    return message;
}

// The raw text of the numeric options, checked after parsing so each
// refusal names the option, the value and the range in plain words.
struct NumberTexts {
    // An empty string stands for an option that was not given. The checks read it that way and
    // leave the default in Options alone, so an option given an empty value counts as not given
    // too.
    std::string rate, loops, seconds, fade, jobs, mode, format, start, mute, solo, gain, stereo,
        latency, interpolation;
};

// Takes what strtod takes, so "1e3" is 1000, but the number must fill the whole text: "12x" leaves
// end at the x and is refused. A false return may still have written value, so callers must not
// read it then.
bool ParseNumber(const std::string &text, double &value)
{
    if (text.empty()) return false;
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success; without this line an
    // older error would make a good number fail.
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    // The errno test refuses "1e999", which overflows; isfinite refuses "inf" and "nan", which
    // strtod reads without an error.
    return *end == 0 && errno == 0 && std::isfinite(value);
}

// An integer option in [low, high]; empty text keeps the default.
bool CheckWhole(const char *name, const std::string &text, int32_t low, int32_t high,
                const char *unit, int32_t &to, std::string &message)
{
    if (text.empty()) return true;
    double v;
    // The value is judged, not the spelling: "48e3" and "44100.0" pass as whole numbers, "1.5"
    // does not.
    if (!ParseNumber(text, v) || v != std::floor(v)) {
        message = std::string(name) + " " + Printable(text) + ": not a whole number";
        return false;
    }
    // The range is compared while the value is still a double. That keeps the cast to int32_t
    // below defined, since a number like 1e300 has been refused by then.
    if (v < low || v > high) {
        message = std::string(name) + " " + Printable(text) + ": out of range; use " +
                  std::to_string(low) + " to " + std::to_string(high) + unit;
        return false;
    }
    to = int32_t(v);
    return true;
}

// A duration: at least one frame at the rate, at most kMaxSeconds.
bool CheckSeconds(const char *name, const std::string &text, int32_t rate, double &to,
                  std::string &message)
{
    if (text.empty()) return true;
    double v;
    if (!ParseNumber(text, v)) {
        message = std::string(name) + " " + Printable(text) + ": not a number of seconds";
        return false;
    }
    // At 44100 Hz, 0.00002 s is 0.88 of a frame and refused, while 0.00003 s is 1.32 frames and
    // passes. Zero and negative values fail here as well, which lets a stored duration of 0 go on
    // meaning "not given", as StartPlayback and CheckCombination read it.
    if (v * rate < 1.0 || v > kMaxSeconds) {
        char range[160];
        std::snprintf(range, sizeof range,
                      ": out of range; give at least one frame (1/%d s) and at most %.0f "
                      "seconds (24 hours)",
                      rate, kMaxSeconds);
        message = std::string(name) + " " + Printable(text) + range;
        return false;
    }
    to = v;
    return true;
}

// "tracker" stores nothing and relies on Options starting out in that mode. CheckInterpolation
// reads o.mode, so this check has to run before it.
bool CheckMode(const std::string &text, Options &o, std::string &message)
{
    if (text.empty() || text == "tracker") return true;
    if (text == "designed") {
        o.mode = TUNORA_MODE_DESIGNED;
        return true;
    }
    message = "--mode " + Printable(text) + ": use tracker or designed";
    return false;
}

// After the mode: designed renders take the designed mixer unless told.
bool CheckInterpolation(const std::string &text, Options &o, std::string &message)
{
    static const char *const names[] = {"nearest", "linear", "cubic", "sinc"};
    // The mode picks the default just when --interpolation is absent. "--mode designed
    // --interpolation sinc" therefore keeps sinc, and with the tracker mode the value already in
    // Options stays.
    if (text.empty()) {
        if (o.mode == TUNORA_MODE_DESIGNED) o.interpolation = VOXLER_INTERPOLATION_LINEAR;
        return true;
    }
    // The constant doubles as the index into names, so the words must stay in the order of the
    // VOXLER_INTERPOLATION values, with nearest at index 0.
    for (int32_t i = VOXLER_INTERPOLATION_NEAREST; i <= VOXLER_INTERPOLATION_SINC; i++) {
        if (text == names[i]) {
            o.interpolation = i;
            return true;
        }
    }
    message = "--interpolation " + Printable(text) + ": use nearest, linear, cubic or sinc";
    return false;
}

bool CheckFormat(const std::string &text, Options &o, std::string &message)
{
    // Remembered apart from the format, because "--format s16" leaves o.format at its default.
    // CheckCombination needs to know the option was written to refuse it without --render.
    o.formatgiven = !text.empty();
    if (text.empty() || text == "s16") return true;
    if (text == "s24") o.format = SampleType::S24;
    else if (text == "f32") o.format = SampleType::F32;
    else {
        message = "--format " + Printable(text) + ": use s16, s24 or f32";
        return false;
    }
    return true;
}

// "1,3,5-7": channels 1 to 32, as bits from bit 0 for channel 1.
bool CheckChannels(const char *name, const std::string &text, uint32_t &bits, std::string &message)
{
    bits = 0;
    size_t at = 0;
    // The <= is meant: after "1," the position equals the text's size, so one more, empty item is
    // looked at and refused. After a last item without a comma the position is size + 1 and the
    // loop ends. Empty text skips the loop and leaves no bits set.
    while (at <= text.size() && !text.empty()) {
        // With no further comma, find gives npos, and min turns that into the end of the text.
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        const size_t dash = item.find('-');
        int first = 0, last = 0;
        char *end = nullptr;
        // strtol stops at the dash, so "5-7" gives 5 here and 7 from the part after the dash; a
        // plain "3" is a range from 3 to 3. "1,3,5-7" as a whole sets bits 0, 2, 4, 5 and 6, which
        // is 0x75.
        first = int(std::strtol(item.c_str(), &end, 10));
        last = dash == std::string::npos ? first : int(std::strtol(item.c_str() + dash + 1, &end, 10));
        // strtol would take spaces, a sign or trailing letters without complaint, so the
        // characters are checked separately. A dash at either end, as in "-3" or "3-", is refused
        // too.
        const bool digits = !item.empty() && item.find_first_not_of("0123456789-") == std::string::npos &&
                            item.front() != '-' && item.back() != '-';
        if (!digits || first < 1 || last > 32 || first > last) {
            message = std::string(name) + " " + Printable(text) +
                      ": give channels 1 to 32, as in 1,3,5-7";
            return false;
        }
        // The range test above holds the shift between 0 and 31. Bits are or-ed in, so a channel
        // named twice counts once.
        for (int c = first; c <= last; c++) bits |= 1u << (c - 1);
        at = comma + 1;
    }
    return true;
}

// A number in [low, high] (0 allowed): --start, --gain.
bool CheckReal(const char *name, const std::string &text, double low, double high,
               const char *unit, double &to, std::string &message)
{
    if (text.empty()) return true;
    double v;
    // The parse comes first in the condition, so v is not read when the text is no number. Both
    // ends of the range are allowed.
    if (!ParseNumber(text, v) || v < low || v > high) {
        char range[96];
        std::snprintf(range, sizeof range, ": give %g to %g%s", low, high, unit);
        message = std::string(name) + " " + Printable(text) + range;
        return false;
    }
    to = v;
    return true;
}

// Mute, solo and gain go through locals, because Options holds them in another form; the other
// values are written straight into o.
bool CheckListening(const NumberTexts &t, Options &o, std::string &message)
{
    uint32_t mute = 0, solo = 0;
    double gain = 0;
    if (!CheckChannels("--mute", t.mute, mute, message) ||
        !CheckChannels("--solo", t.solo, solo, message) ||
        !CheckReal("--gain", t.gain, -100, 24, " dB", gain, message) ||
        !CheckWhole("--stereo", t.stereo, 0, 200, " percent", o.stereo, message) ||
        !CheckWhole("--latency", t.latency, 15, 2000, " ms", o.latency, message) ||
        !CheckReal("--start", t.start, 0, kMaxSeconds, " seconds", o.start, message))
        return false;
    // Solo is stored as muting the rest: "--solo 1,2" gives 0x3, inverted 0xFFFFFFFC. The text is
    // tested, not the bits, since inverting the 0 of an absent --solo would mute all 32 channels.
    // With both options, a channel that is soloed and muted stays muted.
    o.muted = mute | (t.solo.empty() ? 0u : ~solo);
    // From decibels to the hundredths that Options and the device gain use. 2.3 times 100 comes
    // out just below 230 in a double, so the product is rounded rather than cut to 229.
    o.gain = int32_t(std::lround(gain * 100));
    return true;
}

// The order matters: the mode goes before the interpolation, whose default depends on it, and the
// rate before --seconds and --fade, whose shortest length is one frame at that rate. The chain
// stops at the first refusal, so message holds that one.
bool CheckNumbers(const NumberTexts &t, Options &o, std::string &message)
{
    return CheckMode(t.mode, o, message) && CheckInterpolation(t.interpolation, o, message) &&
           CheckFormat(t.format, o, message) &&
           CheckListening(t, o, message) && CheckWhole("--rate", t.rate, 8000, 192000, " Hz", o.rate, message) &&
           CheckWhole("--loops", t.loops, 0, 1000, " laps", o.loops, message) &&
           CheckWhole("--jobs", t.jobs, 1, 64, " processes", o.jobs, message) &&
           CheckSeconds("--seconds", t.seconds, o.rate, o.seconds, message) &&
           CheckSeconds("--fade", t.fade, o.rate, o.fade, message);
}

// --stems renders each channel alone, from a file read once per channel.
bool CheckStems(const Options &o, std::string &message)
{
    // IsStemsOutput decides whether the name can give each channel its own file; raw output on
    // standard output is one stream and cannot be divided.
    if (o.render.empty() || o.render == "-" || !IsStemsOutput(o.render)) {
        message = "--stems writes one file per channel: give --render DIR/ or a name with %c";
        return false;
    }
    if (o.muted) {
        message = "--stems renders each channel alone; --mute and --solo do not go with it";
        return false;
    }
    if (std::find(o.files.begin(), o.files.end(), "-") != o.files.end()) {
        message = "--stems reads each module once per channel: give a file, not '-'";
        return false;
    }
    return true;
}

// What the options ask for together, beyond each value's own range.
bool CheckCombination(const Options &o, std::string &message)
{
    if (o.files.empty()) {
        message = "no module given; name one or more XM files ('-' reads standard input)";
        return false;
    }
    if (o.json && !o.info) {
        message = "--json goes with --info";
        return false;
    }
    // 0 means no --latency was given. The lowest value CheckListening lets through is 15, so a
    // given one is nonzero.
    if (o.latency && (!o.render.empty() || o.info || o.timeline)) {
        message = "--latency goes with playing";
        return false;
    }
    if (o.fade > 0 && o.render.empty()) {
        message = "--fade goes with --render";
        return false;
    }
    // These are compared with their defaults, so "--stereo 100" or "--gain 0" beside --info
    // passes: it asks for nothing different.
    if ((o.info || o.timeline) && (o.muted || o.gain || o.stereo != 100 || o.start > 0)) {
        message = "--mute, --solo, --gain, --stereo and --start go with playing or --render";
        return false;
    }
    if (o.formatgiven && o.render.empty()) {
        message = "--format goes with --render";
        return false;
    }
    if (!o.render.empty()) {
        OutputKind kind = OutputKind::Wav;
        // A name is accepted for its kind or for being a batch name. The kind starts as Wav, which
        // is what a directory gets.
        if (!OutputKindFor(o.render, kind) && !IsBatchOutput(o.render)) {
            message = Printable(o.render) +
                      ": unknown output format; use a .wav, .flac or .ogg name, "
                      "a directory ending in '/', or '-' for raw PCM";
            return false;
        }
        if (!KindTakes(kind, o.format)) {
            // Any kind but FLAC that refuses a format is worded as Ogg, and any format but s24 as
            // f32. A new kind or sample type that KindTakes can refuse needs its own branch here.
            message = kind == OutputKind::Flac
                          ? "--format f32: FLAC holds s16 or s24 samples; use a .wav name for floats"
                          : "--format " + std::string(o.format == SampleType::S24 ? "s24" : "f32") +
                                ": Ogg Vorbis is encoded from the float mix at its own precision; "
                                "use a .wav or .flac name";
            return false;
        }
        if (kind == OutputKind::Raw && isatty(STDOUT_FILENO)) {
            message = "raw PCM is not written to a terminal; redirect standard output";
            return false;
        }
    }
    if (o.stems && !CheckStems(o, message)) return false;
    // Stems are let through because CheckStems has already asked for a name that gives one file
    // per channel. The default of one job suits any output.
    if (o.jobs > 1 && !o.stems && !IsBatchOutput(o.render)) {
        message = "--jobs renders one file per module: give --render DIR/ or a name with %n";
        return false;
    }
    return true;
}

int Run(int argc, char **argv)
{
    // CLI11 keeps references to these fields and fills them during parse, so o and t are declared
    // before app and must outlive it.
    Options o;
    NumberTexts t;
    bool help = false;
    CLI::App app{"mirelo", "mirelo"};
    // Called without a name, this removes CLI11's built-in help option, so -h can be added below
    // as a plain flag and answered with the player's own text.
    app.set_help_flag();
    app.set_version_flag("-V,--version", "mirelo " MIRELO_VERSION_STRING);
    app.add_flag("-h,--help", help);
    app.add_option("files", o.files);
    CLI::Option *render = app.add_option("-o,--render", o.render);
    CLI::Option *info = app.add_flag("-i,--info", o.info);
    CLI::Option *timeline = app.add_flag("-t,--timeline", o.timeline);
    CLI::Option *view = app.add_flag("-v,--view", o.view);
    // CLI11 applies an exclusion in both directions, so these three statements cover all six pairs
    // of render, info, timeline and view. The choice of mode at the end of Run relies on that.
    view->excludes(render)->excludes(info)->excludes(timeline);
    info->excludes(render)->excludes(timeline);
    timeline->excludes(render);
    app.add_flag("--json", o.json);
    app.add_flag("--stems", o.stems);
    app.add_flag("--dither", o.dither);
    // Values taken as text, checked once parsing is done.
    static const std::pair<const char *, std::string NumberTexts::*> kValues[] = {
        {"-l,--loops", &NumberTexts::loops}, {"-s,--seconds", &NumberTexts::seconds},
        {"-f,--fade", &NumberTexts::fade},   {"-r,--rate", &NumberTexts::rate},
        {"-j,--jobs", &NumberTexts::jobs},   {"-m,--mode", &NumberTexts::mode},
        {"--format", &NumberTexts::format},  {"--start", &NumberTexts::start},
        {"--mute", &NumberTexts::mute},      {"--solo", &NumberTexts::solo},
        {"-g,--gain", &NumberTexts::gain},   {"--stereo", &NumberTexts::stereo},
        {"--latency", &NumberTexts::latency}, {"--interpolation", &NumberTexts::interpolation},
    };
    for (const auto &[names, field] : kValues) app.add_option(names, t.*field);
    // "-" is a file name here (standard input), not an option.
    app.allow_extras(false);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        // CLI::Success is itself a ParseError, so its handler has to come first; the other way
        // round, --version would end as a usage error.
        return app.exit(e);  // --version
    } catch (const CLI::ParseError &e) {
        std::string message = ParseErrorText(e);
        if (message.empty()) message = "invalid command line";
        return Usage(Printable(message));
    }
    // Help is answered before the values and combinations are checked, so it works without a file
    // and beside a value that would be refused. A command line CLI11 cannot parse has already
    // ended above.
    if (help) {
        std::fputs(kHelpOptions, stdout);
        for (const std::string &line : KeysHelpLines(80)) std::printf("%s\n", line.c_str());
        std::fputs(kHelpEnd, stdout);
        // Output is buffered, so a full disk may first show at this flush; it then ends with the
        // output status instead of a false success.
        return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_OUTPUT;
    }
    std::string message;
    // The numbers go first because the combinations are judged on parsed values such as o.muted,
    // o.format and o.jobs.
    if (!CheckNumbers(t, o, message) || !CheckCombination(o, message)) return Usage(message);
    // Both are installed before any mode runs, so a module is not opened and no audio device
    // started without them.
    InstallSignalHandlers();
    InstallModuleFileCallbacks();
    if (o.info) return RunInfo(o);
    if (o.timeline) return RunTimeline(o);
    if (!o.render.empty()) return RunRender(o);
    // Playing is what remains when no other mode was asked for. The result of each Run function
    // becomes the exit status as it is.
    return RunPlay(o);
}

}  // namespace
}  // namespace mirelo_player

int main(int argc, char **argv)
{
    return mirelo_player::Run(argc, argv);
}
