// mixer_fpu_ramp.cpp - not yet written.
