// Device nodes that refuse to open, as the kernel refuses a user without
// permission (the suite runs as root, so file modes cannot show it).
#ifndef NUVARI_TESTS_NODE_ACCESS_H
#define NUVARI_TESTS_NODE_ACCESS_H

// Refuses (or allows again) opens of `node` in this process, and in the
// programs it starts from now on (they inherit NUVARI_TEST_DENIED_NODES and
// load node_access.cpp's preload build, see emulated_units_run.cpp).
void Node_Access_Deny(const char *node, bool denied);

#endif
