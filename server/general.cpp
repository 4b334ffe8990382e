#include "zorvik_server.h"

plan_rec plan;
int port = 5555;
int maxconn = 100;
int minconn = 10;
char configdir[256];
int debug = 1;
int32_t uptime;

int setup(int, char **) { return 0; }
int read_config(void) { return 0; }
int message(int, const char *) { return 0; }
int socketdie(int) { return 0; }
char *timediff(long, long, char *text) { text[0] = 0; return text; }
