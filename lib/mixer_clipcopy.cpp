// mixer_clipcopy.cpp - not yet written.
