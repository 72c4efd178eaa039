// xm_tick_effects.cpp - not yet written.
