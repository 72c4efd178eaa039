// voxler.cpp - not yet written.
