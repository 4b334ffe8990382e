#include "zorvik_server.h"

FILE *fp;
std::mutex ledger_lock;

int open_ledger(void) { return -1; }
int claim_frame(int) { return -1; }
void frame_view(int, double view[4]) { view[0] = view[1] = view[2] = view[3] = 0; }
void complete_frame(int) {}
void release_frame(int) {}
