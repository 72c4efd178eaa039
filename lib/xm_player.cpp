// xm_player.cpp - not yet written.
