// main.cpp - the mirelo command-line player: plays XM modules through the
// audio device, renders them to WAV/FLAC/Ogg or raw PCM, and prints what a
// module holds or its row timeline. Built on the library's public calls.
#include "exit_status.h"
#include "live.h"
#include "options.h"
#include "render.h"
#include "report.h"
#include "stdio_file.h"
#include "terminal.h"

#include "mirelo.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace mirelo_player {
namespace {

constexpr const char *kFooter =
    "Keys while playing: space pause/resume, n next file, p previous file,\n"
    "left/right arrow previous/next order, q quit.\n"
    "\n"
    "The song ends when playback comes back to a row it has played with the same\n"
    "pattern-loop state, or goes past the last order.\n"
    "\n"
    "Exit status: 0 done; 2 usage error; 3 a module could not be read or is not a\n"
    "valid XM module (the other files still play); 4 the output could not be\n"
    "created or written; 5 no audio device (use --render); 128+N ended by signal N.";

int Usage(const std::string &message)
{
    std::fprintf(stderr, "mirelo: %s\nRun 'mirelo --help' for the options.\n", message.c_str());
    return EXIT_USAGE;
}

int Run(int argc, char **argv)
{
    Options o;
    CLI::App app{"mirelo " MIRELO_VERSION_STRING
                 " - plays, renders and inspects XM (FastTracker 2) modules",
                 "mirelo"};
    app.footer(kFooter);
    app.set_version_flag("-V,--version", "mirelo " MIRELO_VERSION_STRING);
    app.add_option("files", o.files, "XM modules, played in turn")->required()->type_name("FILE");
    CLI::Option *render =
        app.add_option("-o,--render", o.render,
                       "render to OUT instead of playing: .wav, .flac or .ogg by extension, "
                       "'-' for raw 16-bit little-endian stereo PCM on standard output; "
                       "several files go into OUT one after the other")
            ->type_name("OUT");
    CLI::Option *info = app.add_flag("-i,--info", o.info,
                                     "print title, channels, patterns, instruments, samples, "
                                     "length (one pass), frequency table, tempo and BPM");
    CLI::Option *timeline = app.add_flag("-t,--timeline", o.timeline,
                                         "print one line per row as playback reaches it, "
                                         "'time_ms order row tempo bpm', until the song ends");
    info->excludes(render)->excludes(timeline);
    timeline->excludes(render);
    app.add_option("-l,--loops", o.loops, "extra laps of the song after the first")
        ->check(CLI::Range(0, 1000))
        ->type_name("N");
    app.add_option("-s,--seconds", o.seconds, "play or render at most S seconds of each song")
        ->check(CLI::PositiveNumber)
        ->type_name("S");
    app.add_option("-f,--fade", o.fade,
                   "fade a render out over its last S seconds when --seconds cuts the song")
        ->check(CLI::NonNegativeNumber)
        ->type_name("S");
    std::string mode = "tracker";
    app.add_option("-m,--mode", mode,
                   "playback mode: 'tracker' plays the rules the tracker played, 'designed' the "
                   "library's exact designed replay; lengths, --info and --timeline follow it")
        ->check(CLI::IsMember({"designed", "tracker"}))
        ->capture_default_str()
        ->type_name("MODE");
    app.add_option("-r,--rate", o.rate, "output rate in Hz, 8000 to 192000")
        ->check(CLI::Range(8000, 192000))
        ->type_name("HZ")
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError &e) {
        std::string message = e.what();
        if (message.empty()) message = "invalid command line";
        return Usage(message);
    }

    o.mode = mode == "designed" ? TUNORA_MODE_DESIGNED : TUNORA_MODE_TRACKER;
    if (!o.render.empty()) {
        OutputKind kind;
        if (!OutputKindFor(o.render, kind))
            return Usage(o.render + ": unknown output format; use a .wav, .flac or .ogg name, "
                                    "or '-' for raw PCM");
        if (kind == OutputKind::Raw && isatty(STDOUT_FILENO))
            return Usage("raw PCM is not written to a terminal; redirect standard output");
    }
    InstallSignalHandlers();
    InstallStdioCallbacks();
    if (o.info) return RunInfo(o);
    if (o.timeline) return RunTimeline(o);
    if (!o.render.empty()) return RunRender(o);
    return RunPlay(o);
}

}  // namespace
}  // namespace mirelo_player

int main(int argc, char **argv)
{
    return mirelo_player::Run(argc, argv);
}
