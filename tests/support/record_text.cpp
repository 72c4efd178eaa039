// record_text.cpp - the records as text for the tests' comparisons.
#include "record_text.h"

#include <limits>
#include <sstream>

namespace mirelo_test {

// Prints the library's records as text in a fixed field order, so that equal text means equal
// printed fields. The functions keep no shared state, and only InstrumentText builds on another,
// EnvelopeText. Narrow integers are widened before printing, since a stream would write 8-bit
// values as characters. Pointers appear as addresses, as a mere presence flag, or not at all,
// which decides whether records from two separate loads can compare equal.
std::string ChannelText(const TUNORA_CHANNEL &c)
{
    std::ostringstream s;
    // Taking int64_t makes an 8-bit 65 print as 65 and not as the letter A. Each field ends with a
    // space, the last one too.
    auto field = [&s](const char *name, int64_t value) { s << name << '=' << value << ' '; };
    field("note", c.note);
    field("updateflags", c.updateflags);
    // The address makes channels linked to different voices compare unequal even when all their
    // other fields agree.
    s << "mixchannel=" << static_cast<const void *>(c.mixchannel) << ' ';
    field("period", c.period);
    field("volume", c.volume);
    field("pan", c.pan);
    field("volumedelta", c.volumedelta);
    field("perioddelta", c.perioddelta);
    field("volenvtick", c.volenvtick);
    field("volenvpoint", c.volenvpoint);
    field("volenvfrac", c.volenvfrac);
    field("volenvvalue", c.volenvvalue);
    field("volenvstep", c.volenvstep);
    field("volenvdone", c.volenvdone);
    field("panenvtick", c.panenvtick);
    field("panenvpoint", c.panenvpoint);
    field("panenvfrac", c.panenvfrac);
    field("panenvvalue", c.panenvvalue);
    field("panenvstep", c.panenvstep);
    field("panenvdone", c.panenvdone);
    field("fadevolume", c.fadevolume);
    field("autovibpos", c.autovibpos);
    field("autovibsweep", c.autovibsweep);
    field("keyoff", c.keyoff);
    field("instrument", c.instrument);
    field("realnote", c.realnote);
    field("noteperiod", c.noteperiod);
    field("lasteffect", c.lasteffect);
    field("offsetmem", c.offsetmem);
    field("portadownmem", c.portadownmem);
    field("portaupmem", c.portaupmem);
    field("xfineportadownmem", c.xfineportadownmem);
    field("xfineportaupmem", c.xfineportaupmem);
    field("volslidemem", c.volslidemem);
    field("panslidemem", c.panslidemem);
    field("retrigvolmode", c.retrigvolmode);
    field("retrigticks", c.retrigticks);
    field("portatarget", c.portatarget);
    field("portaspeed", c.portaspeed);
    field("vibpos", c.vibpos);
    field("vibspeed", c.vibspeed);
    field("vibdepth", c.vibdepth);
    field("trempos", c.trempos);
    field("tremspeed", c.tremspeed);
    field("tremdepth", c.tremdepth);
    field("tremorpos", c.tremorpos);
    field("tremoron", c.tremoron);
    field("tremoroff", c.tremoroff);
    field("looprow", c.looprow);
    field("loopcount", c.loopcount);
    field("wavecontrol", c.wavecontrol);
    field("finevolslidemem", c.finevolslidemem);
    field("fineportaupmem", c.fineportaupmem);
    field("fineportadownmem", c.fineportadownmem);
    return s.str();
}

std::string VoiceText(const VOXLER_CHANNEL &v)
{
    std::ostringstream s;
    // Nine digits for a float, where the stream's default is six. At six, 1.0f and the next float
    // above it both print as 1; at nine the second prints as 1.00000012. The setting holds for
    // every float written to this stream.
    s.precision(std::numeric_limits<float>::max_digits10);
    // The sample is compared by address: two voices playing equal copies of a sample still differ
    // here.
    s << "index=" << v.index << " actualvolume=" << v.actualvolume << " frequency=" << v.frequency
      << " actualpan=" << v.actualpan << " volume=" << v.volume << " pan=" << v.pan
      << " startoffset=" << v.startoffset << " sample=" << static_cast<const void *>(v.sample)
      << " leftvol=" << v.leftvol << " rightvol=" << v.rightvol << " position=" << v.position
      << " positionfrac=" << v.positionfrac << " stepfrac=" << v.stepfrac
      << " stepint=" << v.stepint << " direction=" << v.direction
      << " ramplefttarget=" << v.ramplefttarget << " ramprighttarget=" << v.ramprighttarget
      << " rampleftvol=" << v.rampleftvol << " ramprightvol=" << v.ramprightvol
      << " rampspeedleft=" << v.rampspeedleft << " rampspeedright=" << v.rampspeedright
      << " rampcount=" << v.rampcount;
    return s.str();
}

// The PCM shows only as data or nodata, so samples in different buffers can match, and a
// difference in the PCM itself goes unseen. The loop is start and length, not start and end: 16+32
// ends at frame 48.
std::string SampleText(const TUNORA_SAMPLE &s)
{
    std::ostringstream o;
    o << "length " << s.length << " loop " << s.loopstart << "+" << s.looplength << " mode "
      << int(s.loopmode) << " bits " << int(s.bits) << " vol " << int(s.volume) << " fine "
      << int(s.finetune) << " pan " << s.pan << " rel " << int(s.relativenote)
      << (s.data ? " data" : " nodata");
    return o.str();
}

// The space before each point lets the caller append the result straight to a label: points (0,
// 64) and (10, 32) give " 0:64 10:32". A count of zero gives an empty string. The array must hold
// at least count points.
std::string EnvelopeText(const TUNORA_ENVPOINT *points, int count)
{
    std::ostringstream o;
    for (int k = 0; k < count; k++) o << " " << points[k].tick << ":" << points[k].value;
    return o.str();
}

std::string InstrumentText(const TUNORA_INSTRUMENT &ins)
{
    std::ostringstream o;
    o << "samples " << ins.samplecount << " map";
    for (uint8_t v : ins.notemap) o << " " << int(v);
    // All 20 slots are printed, whatever volenvcount and panenvcount say, so values in slots
    // beyond the count also take part in a comparison. The counts follow on the last line, where
    // each of "vol" and "pan" is followed by its sustain point, loop start and loop end.
    o << "\nvol" << EnvelopeText(ins.volenv, 20) << "\npan" << EnvelopeText(ins.panenv, 20)
      << "\ncounts " << int(ins.volenvcount) << " " << int(ins.panenvcount) << " vol "
      << int(ins.volsustain) << " " << int(ins.volloopstart) << " " << int(ins.volloopend)
      << " pan " << int(ins.pansustain) << " " << int(ins.panloopstart) << " "
      << int(ins.panloopend) << " flags " << int(ins.volenvflags) << " " << int(ins.panenvflags)
      << " vib " << int(ins.vibtype) << " " << int(ins.vibsweep) << " " << int(ins.vibdepth)
      << " " << int(ins.vibrate) << " fade " << ins.fadeout;
    return o.str();
}

// The frames, laps and ended fields are left out, so positions that differ only in those give the
// same text. At tempo 6 and 125 BPM a tick lasts 20 ms, so row 3 starts after 18 ticks and reads
// "order 0 row 3 tempo 6 bpm 125 ms 360".
std::string PositionText(const TUNORA_POSITION &p)
{
    return "order " + std::to_string(p.order) + " row " + std::to_string(p.row) + " tempo " +
           std::to_string(p.tempo) + " bpm " + std::to_string(p.bpm) + " ms " +
           std::to_string(p.ms);
}

}  // namespace mirelo_test
