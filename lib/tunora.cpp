// tunora.cpp - not yet written.
