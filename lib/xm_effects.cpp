// xm_effects.cpp - not yet written.
