// tunora_dummies.cpp - the records every song shares: the instrument and the
// sample that stand in for a missing one (zero-filled, read only but for the
// dummy sample's data, which the player clears when it finds it set).
#include "mirelo_internal.h"

TUNORA_INSTRUMENT TUNORA_DummyInstrument;  // zero-filled: no samples, envelopes off
TUNORA_SAMPLE TUNORA_DummySample;          // zero-filled: ends at 0, plays nothing
