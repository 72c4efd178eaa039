// record_text.h - the library's records as one line of text each, so that a
// test compares whole records with EXPECT_EQ and a failure shows every field.
#ifndef MIRELO_TEST_RECORD_TEXT_H
#define MIRELO_TEST_RECORD_TEXT_H

#include "mirelo_internal.h"

#include <string>

namespace mirelo_test {

// Every field as name=value; the voice pointer as an address.
std::string ChannelText(const TUNORA_CHANNEL &c);

// Every field as name=value; the ramp speeds with all the digits that tell
// two floats apart.
std::string VoiceText(const VOXLER_CHANNEL &v);

// "length L loop S+N mode M bits B vol V fine F pan P rel R data|nodata".
std::string SampleText(const TUNORA_SAMPLE &s);

// " tick:value" for each of the first count points.
std::string EnvelopeText(const TUNORA_ENVPOINT *points, int count);

// The whole instrument but its sample pointers, on four lines.
std::string InstrumentText(const TUNORA_INSTRUMENT &ins);

// "order O row R tempo T bpm B ms M".
std::string PositionText(const TUNORA_POSITION &p);

}  // namespace mirelo_test

#endif
