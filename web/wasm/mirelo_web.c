/*
 * mirelo_web.c - the few calls the JavaScript package needs beside the
 * public ones it calls directly: the fields of the library's records read
 * by name (TUNORA_SONG, TUNORA_LOADRESULT, TUNORA_POSITION, TUNORA_LEVELS),
 * 64-bit frame counts passed as doubles, which JavaScript holds exactly up
 * to 2^53, and a row walk's callback. Every song renders on an engine of
 * its own (VOXLER_CreateEngine), so a page may play several at once. Built by emcc with the library's sources; public header only.
 */
#include "mirelo.h"

#include <emscripten/emscripten.h>
#include <stdlib.h>

#define WEB_API EMSCRIPTEN_KEEPALIVE

/* Load results: a record the caller allocates (mw_result_new) and reads. */
WEB_API TUNORA_LOADRESULT *mw_result_new(void)
{
    return calloc(1, sizeof(TUNORA_LOADRESULT));
}
WEB_API TUNORA_RESULT mw_result_code(const TUNORA_LOADRESULT *r) { return r->code; }
WEB_API const char *mw_result_message(const TUNORA_LOADRESULT *r) { return r->message; }
WEB_API uint32_t mw_result_warnings(const TUNORA_LOADRESULT *r) { return r->warnings; }
WEB_API double mw_result_offset(const TUNORA_LOADRESULT *r) { return (double)r->offset; }

/* The song's header fields and names. */
WEB_API const char *mw_title(const TUNORA_SONG *s) { return s->title; }
WEB_API const char *mw_tracker(const TUNORA_SONG *s) { return s->tracker; }
WEB_API int32_t mw_version(const TUNORA_SONG *s) { return s->version; }
WEB_API int32_t mw_channels(const TUNORA_SONG *s) { return s->channelcount; }
WEB_API int32_t mw_orders(const TUNORA_SONG *s) { return s->songlength; }
WEB_API int32_t mw_restart(const TUNORA_SONG *s) { return s->restartpos; }
WEB_API int32_t mw_patterns(const TUNORA_SONG *s) { return s->patterncount; }
WEB_API int32_t mw_tempo(const TUNORA_SONG *s) { return s->defaulttempo; }
WEB_API int32_t mw_bpm(const TUNORA_SONG *s) { return s->defaultbpm; }
WEB_API int32_t mw_linear(const TUNORA_SONG *s) { return s->flags & 1; }
WEB_API int32_t mw_instruments(const TUNORA_SONG *s) { return s->instrumentcount; }

/* The pattern at an order position, -1 outside the order list. */
WEB_API int32_t mw_order_pattern(const TUNORA_SONG *s, int32_t order)
{
    return order >= 0 && order < s->songlength ? s->ordertable[order] : -1;
}

/* Rows of a pattern: 64 for one the file lacks (it plays as 64 empty rows). */
WEB_API int32_t mw_pattern_rows(const TUNORA_SONG *s, int32_t pattern)
{
    return pattern >= 0 && pattern < s->patterncount ? s->pattern[pattern].rows : 64;
}

/* The pattern's cells, rows x channels of 5 bytes each (TUNORA_NOTE: note,
 * instrument, volume, effect, parameter); null for one the file lacks. */
WEB_API const TUNORA_NOTE *mw_pattern_cells(const TUNORA_SONG *s, int32_t pattern)
{
    return pattern >= 0 && pattern < s->patterncount ? s->pattern[pattern].data : NULL;
}

WEB_API const char *mw_instrument_name(const TUNORA_SONG *s, int32_t i)
{
    return i >= 0 && i < s->instrumentcount ? s->instrument[i].name : "";
}
WEB_API int32_t mw_sample_count(const TUNORA_SONG *s, int32_t i)
{
    return i >= 0 && i < s->instrumentcount ? s->instrument[i].samplecount : 0;
}
WEB_API const char *mw_sample_name(const TUNORA_SONG *s, int32_t i, int32_t j)
{
    if (i < 0 || i >= s->instrumentcount || j < 0 || j >= s->instrument[i].samplecount) return "";
    return s->instrument[i].sample[j]->name;
}

/* One lap's length at mixrate into out[0] frames, out[1] ms, out[2] capped
 * (1 or 0); false as TUNORA_GetLength. */
WEB_API bool mw_length(TUNORA_SONG *s, int32_t mixrate, double *out)
{
    TUNORA_LENGTH len;
    if (!TUNORA_GetLength(s, mixrate, &len)) return false;
    out[0] = (double)len.frames;
    out[1] = (double)len.ms;
    out[2] = len.capped ? 1.0 : 0.0;
    return true;
}

WEB_API bool mw_seek(VOXLER_ENGINE *e, double frame)
{
    return frame >= 0 && TUNORA_EngineSeek(e, (uint64_t)frame);
}

/* Where the engine's song stands into out[0..7]: order, row, tempo, bpm,
 * ms, frames, laps, ended; false (zeros) as TUNORA_EngineGetPosition. */
WEB_API bool mw_position(VOXLER_ENGINE *e, double *out)
{
    TUNORA_POSITION p;
    const bool ok = TUNORA_EngineGetPosition(e, &p);
    out[0] = p.order;
    out[1] = p.row;
    out[2] = p.tempo;
    out[3] = p.bpm;
    out[4] = p.ms;
    out[5] = (double)p.frames;
    out[6] = p.laps;
    out[7] = p.ended ? 1.0 : 0.0;
    return ok;
}

/* Levels into out[0] peak left, out[1] peak right, out[2 + c] channel c
 * (0..31); false (zeros) as TUNORA_EngineGetLevels. */
WEB_API bool mw_levels(VOXLER_ENGINE *e, int32_t *out)
{
    TUNORA_LEVELS l;
    const bool ok = TUNORA_EngineGetLevels(e, &l);
    out[0] = l.peakleft;
    out[1] = l.peakright;
    for (int i = 0; i < 32; i++) out[2 + i] = l.channel[i];
    return ok;
}

/* The first frame of each order position in the first lap, as a walk from
 * the top plays it (the order keys seek there); -1 for one never reached. */
static bool note_order(const TUNORA_ROWEVENT *row, void *user)
{
    double *starts = user;
    if (row->lap == 0 && starts[row->order] < 0) starts[row->order] = (double)row->frame;
    return true;
}

/* out holds 256 entries; false as TUNORA_WalkRows (all -1 then). */
WEB_API bool mw_order_starts(TUNORA_SONG *s, int32_t mixrate, double *out)
{
    for (int i = 0; i < 256; i++) out[i] = -1;
    return TUNORA_WalkRows(s, mixrate, note_order, out);
}
