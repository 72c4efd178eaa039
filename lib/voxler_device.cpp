// voxler_device.cpp - not yet written.
