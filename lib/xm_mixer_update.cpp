// xm_mixer_update.cpp - not yet written.
