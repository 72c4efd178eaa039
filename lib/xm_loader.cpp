// xm_loader.cpp - not yet written.
